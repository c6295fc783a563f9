"""One pass and the start-up of the auto-update scheduler through `vantorel-dev
update-pass` and `update-backoff`, run from a bundle whose custom-client file names
the stock product "Vantorel", with the real fixed paths (/var/run/vantorel-update.lock,
/var/root/.vantorelupdate_failed, /tmp) and the login window's agent (the driver's
"--server" copy in the bundle) answering the session query. No version service is
reachable: the network namespace has loopback only."""
import os
import stat
import subprocess
import time

from harness import SandboxTest, main, run, write_bundle_files
from launchd_sandbox import add_users, make_bundle, stop, wait_socket

APP = "Vantorel"
BUNDLE = f"/Applications/{APP}.app"
DEV = f"{BUNDLE}/Contents/MacOS/{APP}"
LOCK = "/var/run/vantorel-update.lock"
MARKER = "/var/root/.vantorelupdate_failed"
FLOCK = "/usr/bin/flock"


class AutoUpdatePass(SandboxTest):
    def setUp(self):
        super().setUp()
        add_users(self)
        make_bundle(self, BUNDLE, "1.5.3", app=APP)
        write_bundle_files(BUNDLE, app_name=APP)
        self.settings = f"{self.private_dir()}/settings"
        self.options("")

    def options(self, lines):
        with open(self.settings, "w") as f:
            f.write(lines)

    def start_agent(self):
        agent = subprocess.Popen([DEV, "--server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env={"HOME": "/var/root", "PATH": "/usr/bin:/bin"})
        self.addCleanup(stop, agent)
        self.assertTrue(wait_socket(f"/tmp/{APP}-0/ipc"), "the agent did not come up")
        return agent

    def dev(self, command):
        status, out, err = run([DEV, command], timeout=90,
                               env={"HOME": "/var/root", "VANTOREL_DEV_SETTINGS": self.settings})
        return status, out.decode(), err.decode()

    def test_no_agent_is_busy_and_takes_no_lock(self):
        status, out, err = self.dev("update-pass")
        self.assertEqual((status, out), (0, "outcome busy wait 600\n"), err)
        self.assertIn("[root-update] Unable to determine active connection state; deferring update: "
                      "IPC connection failed for uid 0: ", err)
        self.assertIn("[root-update] Active session in progress, retrying in 10 min.", err)
        self.assertFalse(os.path.lexists(LOCK))

    def test_disabled_and_custom_passes_take_the_lock_and_wait_a_day(self):
        self.start_agent()
        for options, line in (("", "[root-update] Auto update is disabled, skipping."),
                              ("OVERWRITE_SETTINGS allow-auto-update=y\n",
                               "[root-update] Auto update is disabled, skipping.")):
            with self.subTest(options=options):
                self.options(options)
                status, out, err = self.dev("update-pass")
                self.assertEqual((status, out), (0, "outcome nothing wait 86400\n"), err)
                self.assertIn(line, err)
                st = os.lstat(LOCK)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))

    def test_a_lock_held_elsewhere_and_a_silent_version_service_are_errors(self):
        self.start_agent()
        self.options("OVERWRITE_SETTINGS allow-auto-update=Y\n")
        holder = subprocess.Popen([FLOCK, "--exclusive", "--no-fork", LOCK, "/bin/sleep", "60"])
        self.addCleanup(stop, holder)
        time.sleep(0.5)
        status, out, err = self.dev("update-pass")
        self.assertEqual((status, out), (0, "outcome error wait 1800\n"), err)
        self.assertIn("[root-update] Update check failed: [root-update] another update is already running", err)
        stop(holder)
        # Nothing answers the version service's address here.
        status, out, err = self.dev("update-pass")
        self.assertEqual((status, out), (0, "outcome error wait 1800\n"), err)
        self.assertIn("[root-update] Update check failed: [root-update] Failed to check for software update: ", err)

    def test_a_lock_path_of_another_kind(self):
        self.start_agent()
        os.mkfifo(LOCK, 0o600)
        status, out, err = self.dev("update-pass")
        self.assertEqual((status, out), (0, "outcome error wait 1800\n"), err)
        self.assertIn("[root-update] Update check failed: [root-update] update lock is not a root-owned regular file",
                      err)
        os.unlink(LOCK)
        os.symlink("/var/run/elsewhere", LOCK)
        status, out, err = self.dev("update-pass")
        self.assertEqual((status, out), (0, "outcome error wait 1800\n"), err)
        self.assertFalse(os.path.exists("/var/run/elsewhere"))

    def test_backoff(self):
        status, out, err = self.dev("update-backoff")
        self.assertEqual((status, out), (0, "sleep 30\n"), err)
        self.assertIn("[root-update] Auto-update scheduler thread started.", err)
        for age, first, last, line in ((100.25, 1699.0, 1699.75, "retrying in 1699 seconds."),
                                       (-600, 1800, 1800, "retrying in 1800 seconds."),
                                       (7200, None, None, None)):
            with self.subTest(age=age):
                with open(MARKER, "w"):
                    pass
                t = time.time() - age
                os.utime(MARKER, (t, t))
                status, out, err = self.dev("update-backoff")
                self.assertEqual(status, 0, err)
                lines = out.splitlines()
                self.assertEqual(lines[0], "sleep 30")
                if first is None:
                    self.assertEqual(len(lines), 1)
                    self.assertNotIn("retrying in", err)
                else:
                    self.assertEqual(len(lines), 2)
                    self.assertTrue(lines[1].startswith("sleep "))
                    self.assertTrue(first <= float(lines[1].split()[1]) <= last, lines[1])
                    self.assertIn(line, err)
                self.assertIn("[root-update] Previous update retry interval elapsed.", err)
                self.assertFalse(os.path.lexists(MARKER))


if __name__ == "__main__":
    main(sandbox=True, network=True)
