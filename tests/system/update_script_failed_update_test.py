"""The filled update script with a ".failed-update" left beside the bundle by an
earlier rollback: when the new executable fails, restore_old_bundle refuses to
overwrite it, and the rollback reports that restoration failed; the marker is touched
and nothing is deleted."""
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


if __name__ == "__main__":
    main(sandbox=True, pid=True)
