"""An update image that takes longer than 30 seconds to arrive is still downloaded:
the image's GET has no 30-second limit on the whole request, only a pace. The body
trickles in over 40 seconds (a piece every 2 seconds, 5 KiB a second on average).
One that trickles at 2 bytes a second falls below 1 KiB a second over 30 seconds: the
transfer ends then, saying why, and nothing is left beside the destination. (The
pace's other bound, 300 seconds plus the size at 64 KiB a second, is covered by the
unit tests with scaled limits.)"""
import hashlib
import os
import time

import update_fault_peer
from harness import SandboxTest, main
from update_release import ServedRelease, dev


class Trickle(SandboxTest):
    def download(self, fault, size):
        """A random image of `size` bytes served with `fault` and downloaded into a private
        directory: the image, the URL, the destination, dev's (status, out, err) and the
        seconds it took."""
        served = ServedRelease(self)
        image = os.urandom(size)
        path = os.path.join(served.root, f"{fault}-image")
        with open(path, "wb") as f:
            f.write(image)
        peer = update_fault_peer.start(self, served.cert, served.key, path)
        dest = os.path.join(self.private_dir(0o700), "Vantorel.dmg")
        url = f"https://{served.host}:{peer.port}/{fault}/Vantorel.dmg"
        started = time.monotonic()
        result = dev("update-download", url, dest, str(len(image)), hashlib.sha256(image).hexdigest())
        return image, url, dest, result, time.monotonic() - started

    def test_a_forty_second_trickle_succeeds(self):
        image, _, dest, result, took = self.download("trickle", 200 * 1024)
        self.assertEqual(result, (0, "ok\n", ""))
        self.assertGreater(took, update_fault_peer.TRICKLE_SECONDS - 3)
        self.assertEqual(os.listdir(os.path.dirname(dest)), ["Vantorel.dmg"])
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), image)

    def test_a_two_byte_trickle_ends_after_thirty_seconds(self):
        _, url, dest, (status, out, err), took = self.download("slow", 64 * 1024)
        self.assertEqual((status, out), (1, ""))
        why = "Update image download too slow: "
        self.assertRegex(err, rf"Ending the update image download: {why}\d+ bytes in the last 30 seconds, "
                              r"less than 1024 bytes a second\n")
        self.assertIn(f"transport error for {url}: {why}", err)
        self.assertTrue(29 <= took < 45, took)
        self.assertEqual(os.listdir(os.path.dirname(dest)), [])


if __name__ == "__main__":
    main(sandbox=True, network=True)
