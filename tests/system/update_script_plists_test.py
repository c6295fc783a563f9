"""The filled update script when the new executable's "--write-plists" exits 3: the
failure and the list writer's output in the log, the rollback restores the old bundle
and lists, restarts the old daemon and agent, and touches the marker."""
from harness import main
from launchd_sandbox import BUNDLE
from update_script_case import WRITE_PLISTS_FAILS, UpdateScriptCase
import os


class WritePlistsFails(UpdateScriptCase):
    def test_rollback_after_write_plists_exit_3(self):
        script = self.prepare(new_service=WRITE_PLISTS_FAILS)
        self.assertEqual(self.run_script(script), 1)
        self.assertEqual(self.log_lines(), [
            "[root-update] CRITICAL: new binary failed to write plists",
            "[root-update] Rollback daemon and agents verified healthy",
        ])
        self.assert_old_state_running()
        self.assertFalse(os.path.lexists(BUNDLE + ".failed-update"))


if __name__ == "__main__":
    main(sandbox=True, pid=True)
