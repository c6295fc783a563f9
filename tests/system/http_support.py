"""Shared set-up of the HTTP system tests: a test CA that SSL_CERT_FILE names, forced
options written to the developers' driver's settings file, and the environment's
proxy variables pointing at a dead address throughout, so that a request that used
them would fail.

    class T(HttpSandboxTest):
        def test_x(self):
            self.forced["proxy-url"] = ...
            out, err = self.dev("version-check", ...)
            lines, err = self.net("header X-Key: v", "http-post URL {}")
            api = self.api("cn", sans=None)
"""
import os

from fake_api_peer import start_fake_api
from harness import SandboxTest, binary, run
from test_ca import TestCa

DEV = binary("vantorel-dev")
DEAD_PROXY = "http://127.0.0.1:9"


class HttpSandboxTest(SandboxTest):
    def setUp(self):
        super().setUp()
        self.dir = self.private_dir()
        self.ca = TestCa(self.dir)
        self.settings = os.path.join(self.dir, "settings")
        self.forced = {}
        self.builtin = {}

    def env(self):
        with open(self.settings, "w") as f:
            for key, value in self.forced.items():
                f.write(f"OVERWRITE_SETTINGS {key}={value}\n")
            for key, value in self.builtin.items():
                f.write(f"BUILTIN_SETTINGS {key}={value}\n")
        env = dict(os.environ, SSL_CERT_FILE=self.ca.ca_path, VANTOREL_DEV_SETTINGS=self.settings,
                   VANTOREL_LOG="info")
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[name] = DEAD_PROXY
        return env

    def dev(self, *args, stdin=b""):
        status, out, err = run([DEV, *args], stdin=stdin, env=self.env())
        return out.decode().strip(), err.decode()

    def net(self, *lines):
        """The line commands through `vantorel-dev net`; its output lines."""
        out, err = self.dev("net", stdin="".join(line + "\n" for line in lines).encode())
        return out.splitlines(), err

    def api(self, leaf="san", **kwargs):
        return start_fake_api(self, *self.ca.leaf(leaf, **kwargs))
