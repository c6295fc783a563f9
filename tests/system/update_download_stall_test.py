"""An update image whose body stops arriving: the server sends the headers, then
nothing. The download ends after 30 seconds without a byte (the pace's average), and
nothing is left beside the destination."""
import os
import time

import update_fault_peer
from harness import SandboxTest, main
from update_release import ServedRelease, dev


class Stall(SandboxTest):
    def test_headers_then_silence_fail_after_thirty_seconds(self):
        served = ServedRelease(self)
        path = os.path.join(served.root, "stalled-image")
        with open(path, "wb") as f:
            f.write(b"x" * 4096)
        peer = update_fault_peer.start(self, served.cert, served.key, path)
        downloads = self.private_dir(0o700)
        url = f"https://{served.host}:{peer.port}/silence/Vantorel.dmg"
        started = time.monotonic()
        status, out, err = dev("update-download", url, os.path.join(downloads, "Vantorel.dmg"),
                               "4096", "0" * 64)
        took = time.monotonic() - started
        self.assertEqual((status, out), (1, ""))
        self.assertIn(f"transport error for {url}", err)
        self.assertIn("Update image download too slow: 0 bytes in the last 30 seconds, "
                      "less than 1024 bytes a second", err)
        self.assertTrue(29 <= took < 50, took)
        self.assertEqual(os.listdir(downloads), [])


if __name__ == "__main__":
    main(sandbox=True, network=True)
