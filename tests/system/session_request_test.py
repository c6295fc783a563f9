"""Requests to the user-session process through `vantorel-dev session-request`, in a
sandbox, against a fake session server (Debian's python3) on the user's main socket
"/tmp/{app}-{uid}/ipc". An answer counts only from the user's own directory (owned by
the user, mode 0700) and a server running as the user or root; everything else, like
silence or a late answer, gives the local values and stores nothing.
"""
import os
import subprocess
import time

from harness import SandboxTest, binary, frame, main, run

DEV = binary("vantorel-dev")
APP = "q8Molk"
USER_DIR = f"/tmp/{APP}-0"
SOCKET = USER_DIR + "/ipc"
CONFIG2 = f"/var/root/Library/Preferences/com.quendal.{APP}/{APP}2.toml"
STRANGER = 4242

LOCAL_PROXY = '{"proxy":"socks5://9.9.9.9:1080","username":"","password":""}'
PEER_PROXY = '{"proxy":"socks5://1.2.3.4:1080","username":"u","password":"p"}'


class SessionRequest(SandboxTest):
    def setUp(self):
        super().setUp()
        # A local proxy setting and "allow-websocket" = "N" to fall back to.
        os.makedirs(os.path.dirname(CONFIG2))
        with open(CONFIG2, "w") as f:
            f.write('[socks]\nproxy = "socks5://9.9.9.9:1080"\nusername = ""\npassword = ""\n\n'
                    '[options]\nallow-websocket = "N"\nlocal = "1"\n')

    def user_dir(self, owner=0, mode=0o700):
        os.mkdir(USER_DIR)
        os.chown(USER_DIR, owner, owner)
        os.chmod(USER_DIR, mode)

    def serve(self, reply, delay=0.0, uid=0):
        return self.start_fake_server(SOCKET, frame(reply.encode()) if reply else b"", uid=uid, delay=delay)

    def stop(self, server):
        """Ends a fake server and removes its directory (or the link in its place)."""
        server.kill()
        server.wait()
        if os.path.islink(USER_DIR):
            os.unlink(USER_DIR)
        else:
            subprocess.run(["/usr/bin/rm", "-rf", USER_DIR], check=True)

    def request(self, what):
        start = time.monotonic()
        status, out, err = run([DEV, "session-request", what])
        self.assertEqual(status, 0, err)
        self.assertEqual(err, b"")  # nothing is logged, whatever happens
        lines = out.decode().splitlines()
        return lines, time.monotonic() - start

    def assert_local(self, lines):
        local = f'[{LOCAL_PROXY},"N"]'
        self.assertEqual(lines, ["returned: " + local, "stored: " + local])

    def test_an_answer_of_the_users_own_session_is_stored(self):
        self.user_dir()
        self.serve(f'{{"t":"SocksWs","c":[{PEER_PROXY},"Y"]}}')
        lines, _ = self.request("socks")
        self.assertEqual(lines, [f'returned: [{PEER_PROXY},"Y"]', f'stored: [{PEER_PROXY},"Y"]'])

    def test_a_peer_without_proxy_clears_the_local_one(self):
        self.user_dir()
        self.serve('{"t":"SocksWs","c":[null,"Y"]}')
        lines, _ = self.request("socks")
        self.assertEqual(lines, ['returned: [null,"Y"]', 'stored: [null,"Y"]'])

    def test_untrusted_channels_count_as_no_answer(self):
        answer = f'{{"t":"SocksWs","c":[{PEER_PROXY},"Y"]}}'

        def link_to_a_private_dir():
            os.symlink(self.private_dir(0o700), USER_DIR)

        cases = {
            "directory of another user": lambda: self.user_dir(owner=STRANGER),
            "directory open to others": lambda: self.user_dir(mode=0o755),
            "directory with group access": lambda: self.user_dir(mode=0o750),
            "a link in place of the directory": link_to_a_private_dir,
        }
        for name, make_dir in cases.items():
            with self.subTest(name):
                make_dir()
                server = self.serve(answer)
                lines = self.request("socks")[0]
                self.stop(server)
                self.assert_local(lines)
        with self.subTest("server of another user"):
            self.user_dir()
            self.serve(answer, uid=STRANGER)
            self.assert_local(self.request("socks")[0])

    def test_silence_late_or_other_answers_give_the_local_values(self):
        self.user_dir()
        with self.subTest("nobody listening"):
            lines, took = self.request("socks")
            self.assert_local(lines)
            self.assertLess(took, 1.0)
        for name, reply, delay in (("no answer", "", 0.0), ("late answer", '{"t":"SocksWs","c":[null,"Y"]}', 1.5),
                                   ("other message", '{"t":"SecurityConfigError","c":"x"}', 0.0),
                                   ("answer without payload", '{"t":"SocksWs","c":null}', 0.0),
                                   ("not a message", "not json", 0.0)):
            with self.subTest(name):
                server = self.serve(reply, delay)
                lines, took = self.request("socks")
                self.stop(server)
                self.user_dir()
                self.assert_local(lines)
                if name in ("no answer", "late answer"):
                    self.assertGreaterEqual(took, 0.95)
                    self.assertLess(took, 3)

    def test_options_of_the_session_replace_the_stored_ones_but_forced_keys(self):
        self.user_dir()
        # "custom-rendezvous-server" is forced under every edition.
        self.serve('{"t":"Options","c":{"custom-rendezvous-server":"peer.example","peer":"2"}}')
        lines, _ = self.request("options")
        self.assertEqual(lines, ['returned: {"custom-rendezvous-server":"peer.example","peer":"2"}',
                                 'stored: {"peer":"2"}'])

    def test_options_fall_back_to_the_effective_local_map(self):
        self.user_dir(mode=0o711)
        self.serve('{"t":"Options","c":{"peer":"2"}}')
        lines, _ = self.request("options")
        self.assertIn('"local":"1"', lines[0])
        self.assertIn('"custom-rendezvous-server":', lines[0])  # forced values are effective
        self.assertEqual(lines[1], 'stored: {"allow-websocket":"N","local":"1"}')


if __name__ == "__main__":
    main(sandbox=True)
