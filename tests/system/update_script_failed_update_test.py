"""The filled update script with something left beside the bundle. A ".failed-update"
from an earlier rollback: when the new executable fails, restore_old_bundle refuses to
overwrite it, and the rollback reports that restoration failed; the marker is touched
and nothing is deleted. A directory planted at ".bak" after the installer looked:
the script stops before the old bundle is moved, which stays in place and running."""
import os

from harness import main
from launchd_sandbox import BUNDLE
from update_script_case import MARKER, WRITE_PLISTS_FAILS, UpdateScriptCase, bundle_version


class FailedUpdateLeft(UpdateScriptCase):
    def test_rollback_refuses_to_overwrite(self):
        os.makedirs(BUNDLE + ".failed-update/keep")
        script = self.prepare(new_service=WRITE_PLISTS_FAILS)
        self.assertEqual(self.run_script(script), 1)
        lines = self.log_lines()
        self.assertEqual(lines[:2], [
            "[root-update] CRITICAL: new binary failed to write plists",
            "[root-update] CRITICAL: could not vacate failed bundle safely",
        ])
        self.assertEqual(lines[-1], "[root-update] CRITICAL: rollback restoration failed")
        # The paths stay for someone to inspect.
        self.assertEqual(bundle_version(BUNDLE), "1.6.0")
        self.assertEqual(bundle_version(BUNDLE + ".bak"), "1.5.3")
        self.assertTrue(os.path.isdir(BUNDLE + ".failed-update/keep"))
        self.assertTrue(os.path.exists(MARKER))

    def test_planted_backup_stops_before_the_swap(self):
        script = self.prepare()
        os.makedirs(BUNDLE + ".bak/planted")
        self.assertEqual(self.run_script(script), 1)
        self.assertEqual(self.log_lines(), [
            "[root-update] application backup path already exists, aborting",
            "[root-update] Rollback daemon and agents verified healthy",
        ])
        self.assert_old_state_running(backup_left=True)
        self.assertEqual(os.listdir(BUNDLE + ".bak"), ["planted"])
        self.assertFalse(os.path.lexists(f"{self.work}/staged.app"))


if __name__ == "__main__":
    main(sandbox=True, pid=True)
