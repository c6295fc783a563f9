"""The developers' driver as a whole: its usage list, its log records on standard
error under VANTOREL_LOG, and a copy inside a bundle that takes the bundle's
application name (from its custom-client file) for every command."""
import os
import subprocess

from harness import SandboxTest, binary, main, run, write_bundle_files
from launchd_sandbox import stop, wait_socket

DEV = binary("vantorel-dev")
NAME = "Acme"
MACOS = f"/Applications/{NAME}.app/Contents/MacOS"


def dev(*args, exe=DEV, env=None, stdin=b""):
    status, out, err = run([exe, *args], stdin=stdin, env=env)
    return status, out.decode(), err.decode()


class Usage(SandboxTest):
    def test_no_arguments_lists_every_command_and_the_line_commands_of_net(self):
        status, out, err = dev()
        self.assertEqual((status, out), (2, ""))
        lines = err.splitlines()
        self.assertEqual(lines[0], "usage: vantorel-dev [--server] <command> [args]")
        self.assertNotIn("", [l.strip() for l in lines], err)
        for usage in ("  net < line commands:", "      connect-tcp TARGET TIMEOUT_MS [LOCAL|last]",
                      "      webrtc-connect TARGET|- MS [relay]", "      sessions", "  whoami"):
            self.assertIn(usage, lines)


class Logging(SandboxTest):
    def test_records_go_to_standard_error_under_vantorel_log(self):
        settings = os.path.join(self.private_dir(), "settings")
        with open(settings, "w") as f:
            f.write("OVERWRITE_SETTINGS allow-websocket=Y\n"
                    "OVERWRITE_SETTINGS custom-rendezvous-server=srv1:21116\n"
                    "OVERWRITE_SETTINGS websocket-port=0\n")
        env = {"HOME": self.home, "VANTOREL_DEV_SETTINGS": settings}
        warning = "Ignoring invalid websocket-port: 0"
        for levels, shown in ((None, False), ("warn", True), ("error", False), ("qmz_common=warn", True)):
            with self.subTest(levels=levels):
                run_env = dict(env, VANTOREL_LOG=levels) if levels else env
                status, out, err = dev("ws-url", env=run_env, stdin=b"srv1:21116\n")
                self.assertEqual((status, out), (0, "ws://srv1/ws/id\n"))
                self.assertEqual(warning in err, shown, err)
        # A command with levels of its own by default takes VANTOREL_LOG's instead.
        deferring = "[root-update] Unable to determine active connection state; deferring update: "
        for levels, shown in ((None, True), ("error", False), ("libvantorel::updater=warn", True)):
            with self.subTest(levels=levels):
                run_env = dict(env, VANTOREL_LOG=levels) if levels else env
                status, out, err = dev("active-sessions", env=run_env)
                self.assertEqual((status, out), (0, "busy\n"))
                self.assertEqual(deferring in err, shown, err)


class InABundle(SandboxTest):
    """A copy named like the application beside its own custom-client file."""

    def setUp(self):
        super().setUp()
        os.makedirs(MACOS)
        write_bundle_files(f"/Applications/{NAME}.app", NAME)
        self.exe = self.copy_binary(DEV, MACOS, NAME)
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin"}

    def agent(self):
        proc = subprocess.Popen([self.exe, "--server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=self.env)
        self.addCleanup(stop, proc)
        self.assertTrue(wait_socket(f"/tmp/{NAME}-0/ipc"))

    def test_every_command_takes_the_bundles_name(self):
        self.assertEqual(dev("app-name", exe=self.exe, env=self.env), (0, f"{NAME}\n", ""))
        self.assertEqual(dev("whoami", exe=self.exe, env=self.env), (0, "user root custom true\n", ""))

        self.assertEqual(dev("option", "set", "some-option", "x", exe=self.exe, env=self.env), (0, "", ""))
        self.assertTrue(os.path.isfile(f"{self.home}/Library/Preferences/com.quendal.{NAME}/{NAME}2.toml"))
        self.assertFalse(os.path.exists(f"{self.home}/Library/Preferences/com.quendal.q8Molk"))

        # The login window's agent of this bundle, at /tmp/Acme-0/ipc.
        self.agent()
        self.assertEqual(dev("active-sessions", exe=self.exe, env=self.env), (0, "idle\n", ""))
        self.assertEqual(dev("ipc-call", "", exe=self.exe, env=self.env,
                             stdin=b'{"t":"ControllingSessionCount","c":1}\n'), (0, "(no reply)\n", ""))
        self.assertEqual(dev("active-sessions", exe=self.exe, env=self.env), (0, "busy\n", ""))
        self.assertEqual(dev("ipc-call", "", exe=self.exe, env=self.env,
                             stdin=b'{"t":"ControllingSessionCount","c":0}\n'), (0, "(no reply)\n", ""))

        # The installer asks the same agent, then goes on to the image.
        status, out, err = dev("update-install", "/tmp/no-such.dmg", "1.5.3", exe=self.exe, env=self.env)
        self.assertEqual(status, 1)
        self.assertNotIn("Active session detected", out)
        self.assertIn("[root-update] Starting silent root update from /tmp/no-such.dmg", err)


if __name__ == "__main__":
    main(sandbox=True)
