"""The filled update script's successful run: the login window's agent and a user's,
a user's open application stopped, the new bundle in place, root-owned and not
writable by others, its daemon and agents running and verified, no ".bak", no marker,
the work directory gone."""
import os
import stat
import subprocess

from harness import as_user, main
from launchd_sandbox import AGENT_LABEL, APP, BUNDLE, DAEMON_LABEL, MACOS, stop
from update_script_case import MARKER, UpdateScriptCase, bundle_version


class UpdateScriptSuccess(UpdateScriptCase):
    GUI_UIDS = "0 501"

    def test_swap_restart_and_commit(self):
        # ann has the application open.
        gui = subprocess.Popen(as_user(501) + [f"{MACOS}/{APP}", "serve", "_gui"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env={"HOME": "/tmp"})
        self.addCleanup(stop, gui)
        # A user-writable file in the new bundle.
        os.chmod(f"{self.extracted_bundle_probe()}", 0o666)
        script = self.script
        self.assertEqual(self.run_script(script), 0)
        self.assertFalse(os.path.exists(self.work), "the work directory stayed")
        self.assertEqual(bundle_version(BUNDLE), "1.6.0")
        self.assertFalse(os.path.lexists(BUNDLE + ".bak"))
        self.assertFalse(os.path.lexists(BUNDLE + ".failed-update"))
        self.assertFalse(os.path.exists(MARKER))
        for root, dirs, files in os.walk(BUNDLE):
            for name in [root, *[os.path.join(root, f) for f in files]]:
                st = os.lstat(name)
                self.assertEqual((st.st_uid, st.st_gid), (0, 0), name)
                self.assertEqual(st.st_mode & (stat.S_IWGRP | stat.S_IWOTH), 0, name)
        self.assertEqual(os.stat(f"{MACOS}/service").st_mode & 0o777, 0o755)
        daemon = self.wait_daemon()
        self.assertTrue(daemon)
        self.assertNotEqual(daemon, self.old_daemon)
        agents = self.wait_agents()
        self.assertTrue(agents)
        for uid, pid in agents.items():
            self.assertNotEqual(pid, self.old_agents[uid])
        gui.wait(5)
        self.assertIsNotNone(gui.returncode, "the open application was not stopped")

    def setUp(self):
        super().setUp()
        self.script = self.prepare()

    def extracted_bundle_probe(self):
        path = f"{self.extracted}/Contents/Resources"
        os.makedirs(path)
        with open(f"{path}/writable.txt", "w") as f:
            f.write("x")
        return f"{path}/writable.txt"


if __name__ == "__main__":
    main(sandbox=True, pid=True)
