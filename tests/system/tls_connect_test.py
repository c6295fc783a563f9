"""TLS handshakes of both back-ends (`vantorel-dev tls-connect`) against openssl
s_server, with a test CA as the system's trust store: names, the common-name-only
leaf that only the system TLS service accepts, invalid certificates with and
without accepting them, and where the system's roots come from."""
import os

from harness import SandboxTest, binary, free_port, main, run
from s_server_peer import start_s_server
from test_ca import TestCa

DEV = binary("vantorel-dev")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
MISMATCH = "error: certificate verify failed: hostname mismatch"


class TlsConnect(SandboxTest):
    def setUp(self):
        super().setUp()
        self.ca = TestCa(self.private_dir())
        self.env = dict(os.environ, SSL_CERT_FILE=self.ca.ca_path)

    def connect(self, address, name, backend, *extra, env=None):
        status, out, err = run([DEV, "tls-connect", address, name, backend, *extra],
                               env=env or self.env)
        text = out.decode().strip()
        self.assertEqual(status, 0 if text == "ok" else 1, (text, err))
        return text

    def peer(self, name, **leaf):
        return start_s_server(self, *self.ca.leaf(name, **leaf)).address

    def test_leaf_naming_the_host(self):
        peer = self.peer("san")
        for backend in ("library", "native"):
            for name in ("localhost", "127.0.0.1", "::1", "[::1]"):
                with self.subTest(backend=backend, name=name):
                    self.assertEqual(self.connect(peer, name, backend), "ok")
            with self.subTest(backend=backend, name="other"):
                self.assertEqual(self.connect(peer, "other.test", backend), MISMATCH)
                self.assertEqual(self.connect(peer, "127.0.0.2", backend),
                                 "error: certificate verify failed: IP address mismatch")

    def test_common_name_only_leaf_passes_the_system_service_only(self):
        peer = self.peer("cn", sans=None)
        self.assertEqual(self.connect(peer, "localhost", "native"), "ok")
        self.assertEqual(self.connect(peer, "localhost", "library"), MISMATCH)
        self.assertEqual(self.connect(peer, "localhost", "library", "accept-invalid"), "ok")

    def test_invalid_certificates(self):
        cases = [
            ("expired", dict(expired=True), "certificate has expired"),
            ("self-signed", dict(self_signed=True), "self-signed certificate"),
        ]
        for what, leaf, reason in cases:
            with self.subTest(what):
                peer = self.peer(what, **leaf)
                for backend in ("library", "native"):
                    self.assertEqual(self.connect(peer, "localhost", backend),
                                     f"error: certificate verify failed: {reason}")
                    self.assertEqual(self.connect(peer, "localhost", backend, "accept-invalid"), "ok")
                # Accepting invalid certificates: the library checks no name, the system
                # service still does.
                self.assertEqual(self.connect(peer, "other.test", "library", "accept-invalid"), "ok")
                self.assertEqual(self.connect(peer, "other.test", "native", "accept-invalid"), MISMATCH)

    def test_system_roots_come_from_the_default_bundle_without_ssl_cert_file(self):
        peer = self.peer("san")
        env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_FILE"}
        with open(self.ca.ca_path) as f:
            self.private_file(BUNDLE, f.read())
        for backend in ("library", "native"):
            self.assertEqual(self.connect(peer, "localhost", backend, env=env), "ok")

    def test_unreadable_roots_are_a_warning_and_the_test_ca_unknown(self):
        peer = self.peer("san")
        env = dict(os.environ, SSL_CERT_FILE="/nonexistent/roots.pem")
        status, out, err = run([DEV, "tls-connect", peer, "localhost", "library"], env=env)
        self.assertEqual((status, out.decode().strip()),
                         (1, "error: certificate verify failed: unable to get local issuer certificate"))
        self.assertIn("native root CA certificate loading errors: "
                      "[\"could not open /nonexistent/roots.pem: No such file or directory\"]",
                      err.decode())

    def test_failures_before_any_certificate(self):
        refused = f"127.0.0.1:{free_port()}"
        self.assertEqual(self.connect(refused, "localhost", "library"), "error: Connection refused")
        status, _, err = run([DEV, "tls-connect", "127.0.0.1", "localhost", "library"])
        self.assertEqual(status, 2, err)
        self.assertEqual(self.connect(self.peer("san"), "bad name", "library"), "error: invalid dns name")


if __name__ == "__main__":
    main(sandbox=True, network=True)
