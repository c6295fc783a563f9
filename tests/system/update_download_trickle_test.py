"""An update image that takes longer than 30 seconds to arrive is still downloaded:
the image's GET has no limit on the whole request, only on a transfer that stops
moving. The body trickles in over 40 seconds (a piece every 2 seconds)."""
import hashlib
import os
import time

import update_fault_peer
from harness import SandboxTest, main
from update_release import ServedRelease, dev


class Trickle(SandboxTest):
    def test_a_forty_second_trickle_succeeds(self):
        served = ServedRelease(self)
        image = os.urandom(200 * 1024)
        path = os.path.join(served.root, "trickle-image")
        with open(path, "wb") as f:
            f.write(image)
        peer = update_fault_peer.start(self, served.cert, served.key, path)
        downloads = self.private_dir(0o700)
        dest = os.path.join(downloads, "Vantorel.dmg")
        started = time.monotonic()
        status, out, err = dev("update-download",
                               f"https://{served.host}:{peer.port}/trickle/Vantorel.dmg", dest,
                               str(len(image)), hashlib.sha256(image).hexdigest())
        took = time.monotonic() - started
        self.assertEqual((status, out, err), (0, "ok\n", ""))
        self.assertGreater(took, update_fault_peer.TRICKLE_SECONDS - 3)
        self.assertEqual(os.listdir(downloads), ["Vantorel.dmg"])
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), image)


if __name__ == "__main__":
    main(sandbox=True, network=True)
