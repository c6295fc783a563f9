"""The graphical users and the active-session query of the updater, run from
vantorel-dev as root against agents that are copies of vantorel-dev under
/Applications (`--server`, the handler of the users' main channel), users from a utmp
written by utmpdump and gui sessions of the launchd stand-in."""
import os
import shutil
import unittest

from harness import LogindSession, SandboxTest, as_user, binary, main, run
from launchd_sandbox import APP, Launchd, add_users, make_bundle, BUNDLE, start_agent, stop, wait_socket, write_utmp

DEV = binary("vantorel-dev")
WARN = "[root-update] Unable to determine active connection state; deferring update: "


class ActiveSessions(SandboxTest):
    def setUp(self):
        super().setUp()
        add_users(self)
        self.launchd = Launchd(self)
        make_bundle(self, BUNDLE, "1.5.3")

    def dev(self, *args):
        status, out, err = run([DEV, *args], timeout=60)
        return status, out.decode(), err.decode()

    def agent(self, uid):
        proc = start_agent(uid)
        self.addCleanup(stop, proc)
        self.assertTrue(wait_socket(f"/tmp/{APP}-{uid}/ipc"), f"no agent socket for {uid}")
        return proc

    def test_gui_users(self):
        ann_on_seat1 = [LogindSession("3", 501, seat="seat1")]
        cases = [
            # who's users, gui sessions, what logind publishes (None: no logind runs, the
            # root-owned /dev/console counts), expected
            ([], [], None, "0"),
            (["ann", "ann", "ann"], [501], None, "0 501"),
            (["ann", "bob", "nosuchuser"], [501], [LogindSession("2", 501)], "501"),
            (["bob", "ann"], [501, 502], [LogindSession("2", 502)], "501 502"),
            (["ann"], [501, 502], [LogindSession("2", 502, active=False)], "501"),
            ([], [501], ann_on_seat1, "0"),
            ([], [501], ann_on_seat1 + [LogindSession("4", 502, active=False)], "0"),
        ]
        for names, gui, sessions, want in cases:
            with self.subTest(names=names, gui=gui, sessions=sessions and [(x.seat, x.uid) for x in sessions]):
                write_utmp(names)
                for uid in gui:
                    if self.launchd.ctl("print", f"gui/{uid}")[0] != 0:
                        self.launchd.session("gui", str(uid))
                if sessions is not None:
                    self.play_logind(*sessions)
                self.assertEqual(self.dev("gui-users"), (0, want + "\n", ""))

    def test_login_window_agent_idle_then_busy(self):
        write_utmp([])
        self.agent(0)
        self.assertEqual(self.dev("active-sessions"), (0, "idle\n", ""))
        # A controlling session makes the agent busy.
        status, out, _ = run([DEV, "ipc-call", ""], b'{"t":"ControllingSessionCount","c":1}\n')
        self.assertEqual((status, out), (0, b"(no reply)\n"))
        status, out, err = self.dev("active-sessions")
        self.assertEqual((status, out), (0, "busy\n"))
        self.assertNotIn(WARN, err)

    def test_two_users_second_busy(self):
        write_utmp(["ann", "bob"])
        self.set_console_user(501)
        self.launchd.session("gui", "501")
        self.launchd.session("gui", "502")
        self.agent(501)
        self.agent(502)
        self.assertEqual(self.dev("active-sessions"), (0, "idle\n", ""))
        status, out, _ = run(as_user(502) + [DEV, "ipc-call", ""], b'{"t":"ControllingSessionCount","c":2}\n',
                             env={"HOME": "/tmp"})
        self.assertEqual((status, out), (0, b"(no reply)\n"))
        status, out, err = self.dev("active-sessions")
        self.assertEqual((status, out), (0, "busy\n"))
        self.assertNotIn(WARN, err)

    def test_failures_read_as_busy_with_the_warn_line(self):
        write_utmp(["ann"])
        self.set_console_user(501)
        self.launchd.session("gui", "501")
        # Nobody listens on ann's socket.
        status, out, err = self.dev("active-sessions")
        self.assertEqual((status, out), (0, "busy\n"))
        self.assertIn(WARN + "IPC connection failed for uid 501: ", err)
        self.assertEqual(len(err.splitlines()), 1, err)

        # The product's executable, but a copy outside /Applications: rejected.
        elsewhere = self.private_dir()
        shutil.copy(DEV, f"{elsewhere}/{APP}")
        proc = run_detached(as_user(501) + [f"{elsewhere}/{APP}", "--server"])
        self.addCleanup(stop, proc)
        self.assertTrue(wait_socket(f"/tmp/{APP}-501/ipc"))
        status, out, err = self.dev("active-sessions")
        self.assertEqual((status, out), (0, "busy\n"))
        self.assertIn(WARN + "IPC connection failed for uid 501: Rejected user IPC peer for uid 501", err)
        stop(proc)

        # The installed agent, but running as another user than the socket's owner.
        os.remove(f"/tmp/{APP}-501/ipc")
        os.rename(f"/tmp/{APP}-501", f"/tmp/{APP}-501.old")
        self.agent(502)
        os.symlink(f"/tmp/{APP}-502", f"/tmp/{APP}-501")
        status, out, err = self.dev("active-sessions")
        self.assertEqual((status, out), (0, "busy\n"))
        self.assertIn(WARN + "IPC connection failed for uid 501: Rejected user IPC peer for uid 501", err)


def run_detached(args):
    import subprocess
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={"HOME": "/tmp"})


if __name__ == "__main__":
    main(sandbox=True, pid=True)
