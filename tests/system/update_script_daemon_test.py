"""The filled update script when the new daemon exits at once: daemon_ready fails after
its 30 iterations, the rollback moves the new bundle aside, brings the old one back,
touches the marker and restarts and verifies the old daemon and agent."""
import os

from harness import main
from launchd_sandbox import BUNDLE
from update_script_case import EXITS_AT_ONCE, UpdateScriptCase


class NewDaemonExits(UpdateScriptCase):
    def test_rollback_restores_the_old_bundle(self):
        script = self.prepare(new_service=EXITS_AT_ONCE)
        self.assertEqual(self.run_script(script), 1)
        self.assertGreater(self.elapsed, 30)
        self.assertEqual(self.log_lines(), [
            "[root-update] Plist definitions written by new binary",
            "[root-update] CRITICAL: daemon failed readiness check, restoring",
            "[root-update] Rollback daemon and agents verified healthy",
        ])
        self.assert_old_state_running()
        self.assertFalse(os.path.lexists(BUNDLE + ".failed-update"))


if __name__ == "__main__":
    main(sandbox=True, pid=True)
