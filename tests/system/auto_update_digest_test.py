"""A release whose image is not the one its signed metadata names (the digest of other
bytes): the scheduler's download refuses it, the pass ends with an error and the old
daemon runs on untouched, with nothing left in /tmp."""
import hashlib
import os

from auto_update_case import BUNDLE, DAEMON_PLIST, MARKER, AutoUpdateCase, download_dirs, work_dirs
from harness import main
from update_script_case import bundle_version


class AutoUpdateWrongDigest(AutoUpdateCase):
    def test_the_old_daemon_runs_on(self):
        self.publish(sha256=hashlib.sha256(b"another image").hexdigest())
        self.start_service()
        self.assertTrue(self.wait_log("[root-update] Update check failed: ", 120), self.log())
        log = self.log()
        self.assertIn("[root-update] Update check failed: SHA256 mismatch for ", log)
        self.assertNotIn("[root-update] Downloaded and verified at", log)
        self.assertNotIn("[root-update] Starting silent root update", log)
        self.assertEqual(self.wait_daemon(), self.old_daemon)
        self.assertEqual(bundle_version(BUNDLE), "1.5.3")
        with open(DAEMON_PLIST, "rb") as f:
            self.assertEqual(f.read(), self.old_daemon_list)
        self.assertFalse(os.path.exists(MARKER))
        self.assertEqual((work_dirs(), download_dirs()), ([], []))


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
