"""The message handler through the real server on a channel other than "_service":
`vantorel-dev serve _t` in a sandbox, driven by `vantorel-dev ipc-call _t`. Every
branch answers or stays silent as it should, and the connection stays open for the
next message; Close ends the server.
"""
import hashlib
import json
import os
import re
import stat
import subprocess
import time

from harness import SandboxTest, Server, binary, main, run, wait_for

DEV = binary("vantorel-dev")
APP = "q8Molk"
POSTFIX = "_t"
PREFS = f"/var/root/Library/Preferences/com.quendal.{APP}"
CONFIG2 = f"{PREFS}/{APP}2.toml"
NO_REPLY = "(no reply)"


def msg(kind, content=None, unit=False):
    """The JSON text of a message; without content "c" is null (left out for units)."""
    return json.dumps({"t": kind} if unit else {"t": kind, "c": content}, separators=(",", ":"))


class HandlerTest(SandboxTest):
    def start(self):
        self.server = Server(DEV, POSTFIX)
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_log("Started "), self.server.log())

    def call(self, lines):
        """One connection, these messages in turn; gives what came back for each."""
        status, out, err = run([DEV, "ipc-call", POSTFIX], ("\n".join(lines) + "\n").encode())
        self.assertEqual(status, 0, err)
        return out.decode().splitlines()

    def exchange(self, pairs):
        """(request, expected answer) pairs over one connection."""
        self.assertEqual(self.call([p[0] for p in pairs]), [p[1] for p in pairs])


class Branches(HandlerTest):
    def setUp(self):
        super().setUp()
        self.start()

    def test_queries_answer_and_the_others_stay_silent(self):
        system_info = (f"log_path: /var/root/Library/Logs/{APP}, config: {PREFS}/{APP}.toml, "
                       "username: root")
        self.exchange([
            (msg("NatType"), msg("NatType", 0)),
            (msg("Test", unit=True), NO_REPLY),
            (msg("OnlineStatus", [5, True]), msg("OnlineStatus", [0, False])),
            (msg("ConfirmedKey"), msg("ConfirmedKey")),
            (msg("ConfirmedKey", [[1], [2]]), NO_REPLY),
            (msg("SystemInfo", "ignored"), msg("SystemInfo", system_info)),
            (msg("ClickTime", 9), msg("ClickTime", 0)),
            (msg("MouseMoveTime", 9), msg("MouseMoveTime", 0)),
            (msg("VideoConnCount"), msg("VideoConnCount", 0)),
            (msg("VideoConnCount", 2), NO_REPLY),
            (msg("ControlPermissionsRemoteModify"), msg("ControlPermissionsRemoteModify")),
            (msg("HasNoActiveConns"), msg("HasNoActiveConns", True)),
            (msg("ControllingSessionCount", 1), NO_REPLY),
            (msg("HasNoActiveConns"), msg("HasNoActiveConns", False)),
            (msg("HasNoActiveConns", True), NO_REPLY),
            (msg("ControllingSessionCount", 0), NO_REPLY),
            (msg("HasNoActiveConns"), msg("HasNoActiveConns", True)),
            (msg("WaylandScreencastRestoreToken", ["k", "Get"]), NO_REPLY),
            (msg("WaylandScreencastRestoreToken", ["k", "get"]), msg("WaylandScreencastRestoreToken", ["k", ""])),
            (msg("WaylandScreencastRestoreToken", ["k", "clear"]), msg("WaylandScreencastRestoreToken", ["k", ""])),
            (msg("Language", "en"), NO_REPLY),
            (msg("CheckHwcodec", unit=True), NO_REPLY),
            (msg("TestRendezvousServer", unit=True), NO_REPLY),
            (msg("Deployed", unit=True), NO_REPLY),
            (msg("SecurityConfigError", "x"), NO_REPLY),
            (msg("NatType", 3), msg("NatType", 0)),
        ])
        self.assertEqual(len(self.server.matching("server restart")), 1, self.server.log())

    def test_codec_configuration_is_applied_and_read_back(self):
        default = '{"signature":0,"ram_encode":[],"ram_decode":[]}'
        self.exchange([
            (msg("HwCodecConfig"), msg("HwCodecConfig")),
            (msg("HwCodecConfig", "not json"), NO_REPLY),
            (msg("HwCodecConfig"), msg("HwCodecConfig", default)),
        ])
        with open(f"{PREFS}/{APP}_hwcodec.toml") as f:
            self.assertEqual(f.read(), "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n"
                                       "  \"ram_decode\": []\n}'''\n")
        self.assertEqual(stat.S_IMODE(os.stat(f"{PREFS}/{APP}_hwcodec.toml").st_mode), 0o600)

    def test_options_and_proxy(self):
        proxy = {"proxy": "socks5://1.2.3.4:1080", "username": "u", "password": "p"}
        self.exchange([
            (msg("Options", {"stop-service": "Y", "mine": "1"}), msg("Options")),
            (msg("Socks", proxy), NO_REPLY),
            (msg("SocksWs"), msg("SocksWs", [proxy, ""])),
            (msg("SocksWs", [None, "Y"]), NO_REPLY),
            (msg("Socks"), msg("Socks", proxy)),
            (msg("Socks", {"proxy": "", "username": "u", "password": ""}), NO_REPLY),
            (msg("Socks"), msg("Socks")),
        ])
        self.assertEqual(len(self.server.matching("socks updated")), 2, self.server.log())
        # The option change and both proxy changes ask the mediator to restart.
        self.assertEqual(len(self.server.matching("server restart")), 3, self.server.log())
        options = json.loads(self.call([msg("Options")])[0])["c"]
        self.assertEqual((options["stop-service"], options["mine"]), ("Y", "1"))
        self.assertEqual(options["api-server"], "")  # forced under every edition
        with open(CONFIG2) as f:
            self.assertIn('stop-service = "Y"', f.read())

    def test_configuration_entries(self):
        id_answer = self.call([msg("Config", ["id", None])] * 2)
        self.assertEqual(id_answer[0], id_answer[1])
        self.assertRegex(id_answer[0], r'^\{"t":"Config","c":\["id","1\d{9}"\]\}$')
        self.exchange([
            (msg("Config", ["permanent-password-set", None]), msg("Config", ["permanent-password-set", "N"])),
            (msg("Config", ["permanent-password", "secret"]), msg("Config", ["permanent-password", "Y"])),
            (msg("Config", ["permanent-password", None]), msg("Config", ["permanent-password", None])),
            (msg("Config", ["permanent-password-set", None]), msg("Config", ["permanent-password-set", "Y"])),
            (msg("Config", ["Permanent-password-set", None]), msg("Config", ["Permanent-password-set", None])),
            (msg("Config", ["q8-bootstrap-sign:abc", None]), msg("Config", ["q8-bootstrap-sign:abc", None])),
            (msg("Config", ["q8-seed-password-parameters", "a"]), msg("Config", ["q8-seed-password-parameters", "Y"])),
            (msg("Config", ["q8-seed-password-parameters", "b"]), msg("Config", ["q8-seed-password-parameters", "Y"])),
            (msg("Config", ["fingerprint", "x"]), NO_REPLY),
            (msg("Config", ["unlock-pin", "1234"]), NO_REPLY),
            (msg("Config", ["unlock-pin", None]), msg("Config", ["unlock-pin", "1234"])),
            (msg("Config", ["id", ""]), NO_REPLY),
        ])
        # The salt is what the stored password hash depends on: refused.
        self.assertEqual(json.loads(self.call([msg("Config", ["salt", "another"])])[0])["t"],
                         "SecurityConfigError")
        options = json.loads(self.call([msg("Options")])[0])["c"]
        self.assertEqual(options["q8-service-password"], "a")
        for line in ("permanent-password updated", "q8-seed-password-parameters updated",
                     "unlock-pin updated", "Ignoring empty id write over IPC"):
            self.assertTrue(self.server.matching(line), line)
        self.assertFalse(self.server.matching("salt updated"))

    def test_switch_of_sides(self):
        first, second = (json.loads(l)["c"] for l in self.call([msg("SwitchSidesRequest", "peer")] * 2))
        for uuid in (first, second):
            self.assertRegex(uuid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertNotEqual(first, second)
        self.exchange([
            # Nobody here fills the confirmation table.
            (msg("SwitchSidesUuid", [first, "peer", "Consume", None]),
             msg("SwitchSidesUuid", [first, "peer", "Consume", False])),
            (msg("SwitchSidesUuid", ["not a uuid", "peer", "Check", None]),
             msg("SwitchSidesUuid", ["not a uuid", "peer", "Check", False])),
            (msg("SwitchSidesUuid", [first, "peer", "Check", True]), NO_REPLY),
        ])


class TrustedDevices(HandlerTest):
    """The management commands end to end, over a legacy device list that the first
    read migrates into grants."""

    def setUp(self):
        super().setUp()
        now = int(time.time() * 1000)
        self.device = {"hwid": [1, 2], "time": now - 60_000, "id": "123456789", "name": "laptop",
                       "platform": "Linux"}
        status, out, err = run([DEV, "encrypt", json.dumps([self.device])])
        self.assertEqual(status, 0, err)
        os.makedirs(PREFS)
        with open(CONFIG2, "w") as f:
            f.write(f'trusted_devices = "{out.decode().strip()}"\n\n[options]\n2fa = "totp-secret"\n')
        verifier = hashlib.sha256(json.dumps([[1, 2], "123456789", "laptop", "Linux"],
                                             separators=(",", ":")).encode()).digest()
        self.record_id = list(hashlib.sha256(verifier).digest())
        self.start()

    def manage(self, command):
        return json.loads(self.call([msg("TrustedDeviceManagement", command)])[0])

    def devices(self):
        answer = self.manage("List")
        self.assertEqual(answer["t"], "TrustedDeviceResponse")
        return json.loads(answer["c"]["Ok"]["Devices"])["devices"]

    def test_list_renew_remove_clear(self):
        listed = self.devices()
        self.assertEqual(len(listed), 1)
        self.assertEqual({k: listed[0][k] for k in ("id", "name", "platform", "record_id", "time")},
                         {"id": "123456789", "name": "laptop", "platform": "Linux",
                          "record_id": self.record_id, "time": self.device["time"]})
        self.assertEqual(list(listed[0]), ["expires_at", "id", "name", "platform", "record_id", "time"])
        self.assertEqual(listed[0]["expires_at"], self.device["time"] + 90 * 86_400_000)
        with open(CONFIG2) as f:
            self.assertNotIn("trusted_devices = \"00", f.read())  # migrated, legacy list emptied

        before = int(time.time() * 1000)
        self.assertEqual(self.manage({"Renew": [self.record_id]})["c"], {"Ok": "Done"})
        renewed = self.devices()[0]["expires_at"]
        self.assertGreaterEqual(renewed, before + 90 * 86_400_000)
        self.assertLess(renewed, int(time.time() * 1000) + 90 * 86_400_000 + 1)

        self.assertEqual(self.manage({"Renew": []})["c"], {"Err": "Select at least one trusted device"})
        self.assertEqual(self.manage({"Renew": [[0] * 32]})["c"],
                         {"Err": "Trusted device expired or was revoked; refresh the list"})
        self.assertEqual(self.manage({"Remove": [[0] * 32]})["c"], {"Ok": "Done"})
        self.assertEqual(len(self.devices()), 1)
        self.assertEqual(self.manage({"Remove": [self.record_id]})["c"], {"Ok": "Done"})
        self.assertEqual(self.devices(), [])
        self.assertEqual(self.manage("Clear")["c"], {"Ok": "Done"})
        self.assertEqual(self.devices(), [])

    def test_a_security_change_revokes_the_grants(self):
        self.assertEqual(len(self.devices()), 1)
        self.assertEqual(self.call([msg("Options", {"2fa": "another-secret"})]), [msg("Options")])
        self.assertEqual(self.devices(), [])


class Close(HandlerTest):
    def test_close_restarts_the_application_and_ends_the_server(self):
        bundle_exe = f"/Applications/{APP}.app/Contents/MacOS/{APP}"
        os.makedirs(os.path.dirname(bundle_exe))
        marker = "/tmp/opened"
        with open(bundle_exe, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" > {marker}\n")
        os.chmod(bundle_exe, 0o755)
        self.start()
        main_socket = f"/tmp/{APP}-0/ipc"
        open(main_socket, "w").close()

        started = time.monotonic()
        closing = subprocess.Popen([DEV, "ipc-call", POSTFIX], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        closing.stdin.write((msg("Close", unit=True) + "\n").encode())
        closing.stdin.close()
        self.assertTrue(self.server.wait_log("Receive close message"), self.server.log())
        # Other connections are served while Close waits.
        self.assertEqual(self.call([msg("NatType")]), [msg("NatType", 0)])
        self.assertFalse(os.path.exists(main_socket))
        self.assertFalse(os.path.exists(marker))

        self.assertEqual(self.server.wait_exit(), 255)
        self.assertGreaterEqual(time.monotonic() - started, 1.8)
        self.assertEqual(closing.stdout.read().decode().splitlines(), [NO_REPLY])
        self.assertEqual(closing.wait(), 0)
        closing.stdout.close()
        self.assertTrue(wait_for(lambda: os.path.exists(marker), 5))
        with open(marker) as f:
            self.assertEqual(f.read(), "\n")  # started without arguments
        self.assertTrue(self.server.matching("fix_key_down_timeout_at_exit"), self.server.log())


if __name__ == "__main__":
    main(sandbox=True, network=True)
