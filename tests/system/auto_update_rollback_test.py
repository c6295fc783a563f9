"""A release whose new service exits at once: the update script finds the new daemon
not ready and rolls back; the old bundle runs again, from its own lists, with the
failure marker touched for the next start's back-off."""
import os

from auto_update_case import BUNDLE, DAEMON_PLIST, EXITS_AT_ONCE, MARKER, AutoUpdateCase
from harness import main
from update_script_case import bundle_version, read


class AutoUpdateRollsBack(AutoUpdateCase):
    def test_the_old_bundle_runs_again(self):
        self.publish(new_service=EXITS_AT_ONCE)
        self.start_service()
        work = self.wait_launched()
        self.assertTrue(self.wait_script_line(work, "[root-update] Rollback daemon and agents verified healthy"),
                        read(f"{work}/vantorel_root_update.log"))
        self.assertIn("[root-update] CRITICAL: daemon failed readiness check, restoring",
                      read(f"{work}/vantorel_root_update.log"))
        self.assertEqual(bundle_version(BUNDLE), "1.5.3")
        self.assertFalse(os.path.lexists(BUNDLE + ".bak"))
        self.assertFalse(os.path.lexists(BUNDLE + ".failed-update"))
        with open(DAEMON_PLIST, "rb") as f:
            self.assertEqual(f.read(), self.old_daemon_list)
        daemon = self.wait_daemon(60)
        self.assertTrue(daemon, "no daemon after the rollback")
        self.assertNotEqual(daemon, self.old_daemon)
        self.assertEqual(self.daemon_bundle_version(daemon), "1.5.3")
        self.assertTrue(self.wait_agent(), "no agent after the rollback")
        self.assertTrue(os.path.exists(MARKER))


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
