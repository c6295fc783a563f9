"""The service updates itself: 30 s after its start its scheduler finds release 1.6.0,
verifies metadata and image, and the installer's script swaps the bundle; the daemon
then runs the new bundle, with no ".bak", no failure marker and no temporary
directory left."""
import os

from auto_update_case import BUNDLE, MARKER, NEW_VERSION, AutoUpdateCase, download_dirs, work_dirs
from harness import main


class AutoUpdateSucceeds(AutoUpdateCase):
    def test_the_new_bundle_runs(self):
        release = self.publish()
        self.start_service()
        self.assertTrue(self.wait_script_done(), "the update script did not finish")
        log = self.log()
        for line in ("[root-update] Auto-update scheduler thread started.",
                     f"[root-update] New version: {NEW_VERSION}, downloading from {release.image_url}",
                     "[root-update] Downloaded and verified at /tmp/.vantoreldownload-",
                     "[root-update] Update script launched."):
            self.assertIn(line, log)
        daemon = self.wait_daemon(60)
        self.assertTrue(daemon, "no daemon after the update")
        self.assertNotEqual(daemon, self.old_daemon)
        self.assertEqual(self.daemon_bundle_version(daemon), NEW_VERSION)
        self.assertTrue(self.wait_agent(), "no agent after the update")
        self.assertFalse(os.path.lexists(BUNDLE + ".bak"))
        self.assertFalse(os.path.lexists(BUNDLE + ".failed-update"))
        self.assertFalse(os.path.exists(MARKER))
        self.assertEqual((work_dirs(), download_dirs()), ([], []))


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
