"""The edition rule and the path table through copies of `vantorel-dev` under edition names."""
import os
import shutil
import tempfile
import unittest

from harness import binary, main, run

DEV = binary("vantorel-dev")


class Editions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantorel-edition-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def app_name(self, exe_name, appname_env=None):
        exe = os.path.join(self.dir, exe_name)
        shutil.copy(DEV, exe)
        env = {k: v for k, v in os.environ.items() if k != "VANTOREL_APPNAME"}
        if appname_env is not None:
            env["VANTOREL_APPNAME"] = appname_env
        status, out, err = run([exe, "app-name"], env=env)
        self.assertEqual(status, 0, err)
        os.unlink(exe)
        return out.decode().strip()

    def test_executable_names(self):
        cases = [
            ("service", "q8Molk"),
            ("q8tarnvale.exe", "q8Tarnvale"),
            ("Q8TARNVALE.EXE", "q8Tarnvale"),
            ("q8tarnvale.exe.old", "q8Molk"),
            ("q8prell.exe", "q8Prell"),
            ("Q8PRELL.exe", "q8Prell"),
            ("q8prell-host", "q8Prell"),
            ("Q8Prell-x", "q8Prell"),
            ("q8prell", "q8Molk"),
        ]
        for name, want in cases:
            with self.subTest(name):
                self.assertEqual(self.app_name(name), want)

    def test_environment_wins_and_quick_support_before_host(self):
        self.assertEqual(self.app_name("service", "Q8-TARNVALE-1"), "q8Tarnvale")
        self.assertEqual(self.app_name("service", "q8-prell-1"), "q8Prell")
        self.assertEqual(self.app_name("service", "q8-tarnvale"), "q8Molk")
        self.assertEqual(self.app_name("q8prell.exe", "q8-tarnvale-1"), "q8Tarnvale")
        self.assertEqual(self.app_name("q8tarnvale.exe", "q8-prell-1"), "q8Tarnvale")

    def test_paths(self):
        exe = os.path.join(self.dir, "q8prell.exe")
        shutil.copy(DEV, exe)
        env = dict(os.environ, HOME="/var/root")
        env.pop("VANTOREL_APPNAME", None)
        status, out, err = run([exe, "paths"], env=env)
        self.assertEqual(status, 0, err)
        uid = os.geteuid()
        self.assertEqual(out.decode().splitlines(), [
            "config: /var/root/Library/Preferences/com.quendal.q8Prell/q8Prell.toml",
            "config2: /var/root/Library/Preferences/com.quendal.q8Prell/q8Prell2.toml",
            "local_config: /var/root/Library/Preferences/com.quendal.q8Prell/q8Prell_local.toml",
            "log: /var/root/Library/Logs/q8Prell",
            "ipc_service: /tmp/q8Prell-service/ipc_service",
            f"ipc: /tmp/q8Prell-{uid}/ipc",
        ])


if __name__ == "__main__":
    main()
