"""The service executable end to end, as launchd runs it: root, in its bundle, serving
configuration sync on its protected socket. A copy of vantorel-dev named like the
application beside it plays the user-session process (ipc-call)."""
import json
import os
import plistlib
import re
import signal
import stat
import subprocess
import tomllib
import unittest

from harness import SandboxTest, binary, main, run, wait_for, write_bundle_files

DEV = binary("vantorel-dev")
SERVICE = binary("service")
APP = "q8Molk"
MACOS = "/Applications/Vantorel.app/Contents/MacOS"
RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../resources")
PLISTUTIL = "/usr/bin/plistutil"
SOCKET = f"/tmp/{APP}-service/ipc_service"
PREFS = f"/var/root/Library/Preferences/com.quendal.{APP}"
LOG = f"/var/root/Library/Logs/{APP}/service/service_rCURRENT.log"
SYNC_REQUEST = '{"t":"SyncConfig","c":null}'
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] "
                  r"(ERROR|WARN|INFO|DEBUG|TRACE) \[[^:\]]+:\d+\] .*$")


def records(serial, grants=None, two_fa="on"):
    config = {"id": "123456789", "enc_id": "", "password": "plain-password", "salt": "s4lt",
              "key_pair": [[], []], "key_confirmed": False, "keys_confirmed": {}}
    config2 = {"rendezvous_server": "", "nat_type": 1, "serial": serial, "unlock_pin": "2468",
               "socks": {"proxy": "socks5://127.0.0.1:1080", "username": "u",
                         "password": "proxy-secret"},
               "options": {"2fa": two_fa}}
    if grants is not None:
        config2["trusted_devices_v2"] = grants
    return json.dumps({"t": "SyncConfig", "c": [config, config2]}, separators=(",", ":"))


class Service(SandboxTest):
    def setUp(self):
        super().setUp()
        os.makedirs(MACOS)
        self.service = self.copy_binary(SERVICE, MACOS, "service")
        self.client = self.copy_binary(DEV, MACOS, APP)
        self.proc = None

    def start(self, *args, stderr=subprocess.DEVNULL):
        env = {"HOME": "/var/root", "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen([self.service, *args], env=env,
                                     stdout=subprocess.DEVNULL, stderr=stderr)
        self.addCleanup(self.stop)
        self.assertTrue(wait_for(lambda: self.serving() or self.proc.poll() is not None),
                        "the service did not start serving")
        self.assertIsNone(self.proc.poll(), "the service ended at start")

    def serving(self):
        # The pid file names this process once its socket is bound and listening.
        try:
            with open(SOCKET + ".pid") as f:
                return f.read() == str(self.proc.pid)
        except OSError:
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def call(self, *lines):
        status, out, err = run([self.client, "ipc-call", "_service"], ("\n".join(lines) + "\n").encode())
        self.assertEqual(status, 0, err)
        return out.decode().splitlines()

    def toml(self, suffix):
        with open(f"{PREFS}/{APP}{suffix}.toml", "rb") as f:
            return tomllib.load(f)

    def log_text(self):
        with open(LOG) as f:
            return f.read()

    def test_sync_both_ways(self):
        self.start()
        self.assertEqual(self.call(records(1, "00grants")), ['{"t":"SyncConfig","c":null}'])
        for suffix in ("", "2"):
            mode = os.stat(f"{PREFS}/{APP}{suffix}.toml").st_mode
            self.assertEqual(stat.S_IMODE(mode), 0o600)
        config, config2 = self.toml(""), self.toml("2")
        # Secrets are sealed in the files, the id only as enc_id.
        self.assertTrue(config["password"].startswith("00"))
        self.assertTrue(config["enc_id"].startswith("00"))
        self.assertNotIn("id", config)
        self.assertTrue(config2["unlock_pin"].startswith("00"))
        self.assertTrue(config2["socks"]["password"].startswith("00"))
        self.assertEqual(config2["trusted_devices_v2"], "00grants")
        for secret in ("plain-password", "2468", "proxy-secret"):
            for suffix in ("", "2"):
                with open(f"{PREFS}/{APP}{suffix}.toml") as f:
                    self.assertNotIn(secret, f.read())

        [answer] = self.call(SYNC_REQUEST)
        message = json.loads(answer)
        self.assertEqual(message["t"], "SyncConfig")
        config_back, config2_back = message["c"]
        self.assertEqual(config_back["id"], "123456789")
        self.assertEqual(config2_back["unlock_pin"], "2468")
        self.assertEqual(config2_back["socks"]["password"], "proxy-secret")
        self.assertEqual(config2_back["trusted_devices_v2"], "00grants")
        self.assertEqual(config2_back["options"], {"2fa": "on"})

    def test_grants_follow_the_settings_check(self):
        self.start()
        self.assertEqual(self.call(records(1, "00first")), ['{"t":"SyncConfig","c":null}'])
        # Someone changes the two-factor setting in the file behind the service's back;
        # the same records again save nothing, so memory and file disagree.
        path = f"{PREFS}/{APP}2.toml"
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace('2fa = "on"', '2fa = "off"'))
        [answer] = self.call(records(1, "00first"))
        self.assertEqual(json.loads(answer), {
            "t": "SecurityConfigError",
            "c": "Trusted-device authentication settings are out of sync; reconnect after configuration sync"})
        self.assertEqual(self.toml("2")["trusted_devices_v2"], "00first")
        # New settings are saved first, then checked, then the new grants written.
        self.assertEqual(self.call(records(2, "00second", two_fa="off")), ['{"t":"SyncConfig","c":null}'])
        self.assertEqual(self.toml("2")["trusted_devices_v2"], "00second")

    def test_non_sync_message_is_refused_and_ends_the_connection(self):
        self.start()
        self.assertEqual(self.call('{"t":"Options","c":null}', SYNC_REQUEST), ["(closed)"])
        self.assertTrue(wait_for(lambda: "Rejected non-sync data on protected _service IPC channel: "
                                 "postfix=_service, data_kind=Discriminant(11), peer_uid=Some(0)"
                                 in self.log_text()))

    def test_log_file_lines(self):
        self.start()
        self.call(SYNC_REQUEST)
        self.assertTrue(wait_for(lambda: "Username: root" in self.log_text()))
        lines = self.log_text().splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, LINE)
        self.assertRegex(lines[0], r"\] INFO \[src/entry/service_main\.cpp:\d+\] Username: root$")

    def test_files_stay_whole_when_killed_during_syncs(self):
        for round_ in range(5):
            self.start()
            client = subprocess.Popen([self.client, "ipc-call", "_service"], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL)
            try:
                for i in range(200):
                    client.stdin.write((records(i % 2 + 1, f"00g{i % 2}") + "\n").encode())
                client.stdin.flush()
            except BrokenPipeError:
                pass
            wait_for(lambda: os.path.exists(f"{PREFS}/{APP}2.toml"))
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            client.kill()
            client.wait()
            client.stdin.close()
            # Always one whole record, never a mix or a torn file.
            config2 = self.toml("2")
            self.assertIn(config2["serial"], (1, 2))
            self.assertTrue(config2["unlock_pin"].startswith("00"))
            self.toml("")
            leftovers = [n for n in os.listdir(PREFS) if "ThreadId" in n]
            self.assertLessEqual(len(leftovers), 2, leftovers)

    def test_starts_with_a_non_file_at_the_custom_client_file(self):
        # The custom-client step runs before the logger exists, so its refusal is not
        # in the log (custom_client_test shows the line); start-up must go on.
        resources = os.path.join(os.path.dirname(MACOS), "Resources")
        os.makedirs(resources)
        custom = os.path.join(resources, "custom.txt")
        for label, make, remove in (("folder", os.mkdir, os.rmdir),
                                    ("fifo", os.mkfifo, os.unlink)):
            with self.subTest(label):
                make(custom)
                self.addCleanup(lambda: os.path.lexists(custom) and remove(custom))
                self.start()
                [answer] = self.call(SYNC_REQUEST)
                self.assertTrue(answer.startswith('{"t":"SyncConfig"'), answer)
                self.stop()
                remove(custom)

    def test_deeply_nested_files_load_as_defaults(self):
        deep = ".".join(["x"] * 1000000)
        os.makedirs(PREFS)
        for suffix, text in (("", f"salt = \"kept?\"\n{deep} = 1\n"),
                             ("2", f"[{deep}]\n")):
            with open(f"{PREFS}/{APP}{suffix}.toml", "w") as f:
                f.write(text)
        self.start()
        [answer] = self.call(SYNC_REQUEST)
        self.assertIsNone(self.proc.poll(), "the service ended")
        self.assertTrue(answer.startswith('{"t":'), answer)
        self.assertIn(f"Failed to load config '{PREFS}/{APP}2.toml': Bad TOML data", self.log_text())

    def test_listener_failure_exits_zero(self):
        with open(f"/tmp/{APP}-service", "w") as f:
            f.write("not a directory")
        env = {"HOME": "/var/root"}
        status = subprocess.run([self.service], env=env, timeout=60).returncode
        self.assertEqual(status, 0)
        self.assertIn("Failed to start ipc_service: ", self.log_text())

    def test_argument_that_is_not_utf8_stops_first(self):
        status = subprocess.run([self.service.encode(), b"\xff"], env={"HOME": "/var/root"},
                                capture_output=True, timeout=60).returncode
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists("/var/root/Library"))

    # --write-plists: the property lists of the installed application.

    def write_plists(self, *extra):
        os.makedirs("/Library/LaunchDaemons", exist_ok=True)
        os.makedirs("/Library/LaunchAgents", exist_ok=True)
        return subprocess.run([self.service, "--write-plists", *extra], env={"HOME": "/var/root"},
                              capture_output=True, timeout=60)

    @staticmethod
    def stock(name, text, lower=None):
        return text.replace("vantorel", lower or name.lower()).replace("Vantorel", name)

    def test_write_plists_stock_name(self):
        result = self.write_plists("ignored")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        for path, template in ((f"/Library/LaunchDaemons/com.quendal.{APP}_service.plist", "daemon.plist"),
                               (f"/Library/LaunchAgents/com.quendal.{APP}_server.plist", "agent.plist")):
            with open(path, "rb") as f:
                written = f.read()
            with open(os.path.join(RESOURCES, template)) as f:
                self.assertEqual(written.decode(), self.stock(APP, f.read()))
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
            # libplist's own layout: a round trip through the binary form gives the same bytes.
            status, binary, err = run([PLISTUTIL, "-i", path, "-f", "bin", "-o", "-"])
            self.assertEqual(status, 0, err)
            status, again, err = run([PLISTUTIL, "-i", "-", "-f", "xml", "-o", "-"], binary)
            self.assertEqual(again, written)
        # No logger in this mode.
        self.assertFalse(os.path.exists("/var/root/Library/Logs"))
        self.assertEqual(os.listdir("/Library/LaunchDaemons"), [f"com.quendal.{APP}_service.plist"])

    def test_write_plists_for_the_application(self):
        bundle = os.path.dirname(os.path.dirname(MACOS))
        cases = [
            # name, bundle identifier, expected associated identifier, lower-case name
            ("Acme", None, "com.quendal.acme", "acme"),
            ("AcMe", None, "com.quendal.acme", "acme"),
            ("Acme & Co", None, "com.quendal.acme & co", "acme & co"),
            ("Acme", "org.example.vantorel", "org.example.acme", "acme"),
        ]
        for name, bundle_id, associated, lower in cases:
            with self.subTest(name=name, bundle_id=bundle_id):
                info = os.path.join(bundle, "Contents", "Info.plist")
                if os.path.exists(info):
                    os.remove(info)
                write_bundle_files(bundle, name, bundle_id)
                result = self.write_plists()
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                with open(f"/Library/LaunchDaemons/com.quendal.{name}_service.plist", "rb") as f:
                    daemon = plistlib.load(f)
                with open(f"/Library/LaunchAgents/com.quendal.{name}_server.plist", "rb") as f:
                    agent = plistlib.load(f)
                self.assertEqual(list(daemon), ["Label", "AssociatedBundleIdentifiers", "KeepAlive",
                                                "ThrottleInterval", "ProgramArguments", "RunAtLoad",
                                                "WorkingDirectory", "StandardErrorPath", "StandardOutPath"])
                self.assertEqual(daemon["Label"], f"com.quendal.{name}_service")
                self.assertEqual(daemon["AssociatedBundleIdentifiers"], associated)
                self.assertEqual(daemon["ProgramArguments"], [f"/Applications/{name}.app/Contents/MacOS/service"])
                self.assertEqual(daemon["StandardErrorPath"], f"/var/log/{lower}_service.err")
                self.assertEqual(daemon["StandardOutPath"], f"/var/log/{lower}_service.out")
                self.assertEqual(list(agent)[5:7], ["RunAtLoad", "ProgramArguments"])
                self.assertEqual(agent["Label"], f"com.quendal.{name}_server")
                self.assertEqual(agent["AssociatedBundleIdentifiers"], associated)
                self.assertEqual(agent["ProgramArguments"],
                                 [f"/Applications/{name}.app/Contents/MacOS/{name}", "--server"])
                self.assertEqual(agent["KeepAlive"], {"SuccessfulExit": False, "AfterInitialDemand": False})

    def test_write_plists_agent_directory_blocked(self):
        daemon = f"/Library/LaunchDaemons/com.quendal.{APP}_service.plist"
        os.makedirs("/Library/LaunchDaemons")
        with open(daemon, "w") as f:
            f.write("old daemon list")
        with open("/Library/LaunchAgents", "w") as f:
            f.write("a file where the agents' directory should be")
        result = subprocess.run([self.service, "--write-plists"], env={"HOME": "/var/root"},
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertRegex(result.stderr.decode(), r"^Failed to write plists: .*Not a directory\n$")
        with open(daemon) as f:
            self.assertIn(f"<string>com.quendal.{APP}_service</string>", f.read())
        self.assertEqual(os.listdir("/Library/LaunchDaemons"), [os.path.basename(daemon)])

    def test_write_plists_needs_the_first_argument(self):
        os.makedirs("/Library/LaunchDaemons")
        for args in (["x", "--write-plists"], ["--write-plists=1"], ["--Write-plists"]):
            with self.subTest(args=args):
                # Anything else starts the service; it is ended once serving.
                self.start(*args)
                self.stop()
                self.assertEqual(os.listdir("/Library/LaunchDaemons"), [])


if __name__ == "__main__":
    main(sandbox=True)
