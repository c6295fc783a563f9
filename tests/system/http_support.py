"""Shared set-up of the HTTP system tests: a test CA that SSL_CERT_FILE names, forced
options written to the developers' driver's settings file, and the environment's
proxy variables pointing at a dead address throughout, so that a request that used
them would fail.

    class T(HttpSandboxTest):
        def test_x(self):
            self.forced["proxy-url"] = ...
            out, err = self.dev("http-post", ...)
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

    def env(self):
        with open(self.settings, "w") as f:
            for key, value in self.forced.items():
                f.write(f"OVERWRITE_SETTINGS {key}={value}\n")
        env = dict(os.environ, SSL_CERT_FILE=self.ca.ca_path, VANTOREL_DEV_SETTINGS=self.settings,
                   VANTOREL_LOG="info")
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[name] = DEAD_PROXY
        return env

    def dev(self, *args, stdin=b""):
        status, out, err = run([DEV, *args], stdin=stdin, env=self.env())
        return out.decode().strip(), err.decode()

    def api(self, leaf="san", **kwargs):
        return start_fake_api(self, *self.ca.leaf(leaf, **kwargs))
