"""TCP streams through an HTTPS proxy (stunnel4 in front of tinyproxy) with
`vantorel-dev net`, the test CA as the system's trust store: the TLS back-end chain
against the proxy, counted as connections accepted by stunnel, the back-end each
success records, the local address of the stream, and the time-out that ends the
chain."""
import time
import unittest

import capture_peer
import stunnel_peer
import tinyproxy_peer
from harness import SandboxTest, main
from net_support import frame, net, proxy_settings
from test_ca import trusted_test_ca

FALLBACK = "allow-insecure-tls-fallback"
WARN_INVALID = ("HTTPS proxy connection failed with the built-in TLS library, retrying "
                "accepting invalid certificates")
WARN_SYSTEM = ("HTTPS proxy connection failed with the built-in TLS library, retrying with "
               "the system TLS service")
FAILED = "Failed to connect to the HTTPS proxy server: "


class HttpsProxy(SandboxTest):
    def setUp(self):
        super().setUp()
        self.ca = trusted_test_ca(self)

    def proxy(self, leaf=None, user=None, password=None, **leaf_args):
        behind = tinyproxy_peer.start(self, user, password)
        cert, key = self.ca.leaf(leaf or "proxy", **leaf_args)
        return stunnel_peer.start(self, cert, key, behind)

    def run_net(self, stunnel, lines, option=None, name="127.0.0.1"):
        settings = proxy_settings(f"https://{name}:{stunnel.port}")
        if option is not None:
            settings[FALLBACK] = option
        before = stunnel.accepted()
        out, err = net(lines, settings)
        return out, err, stunnel.accepted() - before

    def cache_line(self, stunnel, name="127.0.0.1"):
        return f"tls-cache https://{name}:{stunnel.port}"

    def test_trusted_proxy_carries_the_tunnel_first_time(self):
        stunnel = self.proxy()
        target = capture_peer.target(self, frame(b"world"))
        lines = [f"connect-tcp 127.0.0.1:{target.port} 5000", "send 68656c6c6f", "next",
                 self.cache_line(stunnel)]
        out, err, attempts = self.run_net(stunnel, lines, option="Y")
        self.assertEqual(len(out), 4, (out, err))
        self.assertRegex(out[0], r"^connected Tcp local=127\.0\.0\.1:\d+$")
        self.assertEqual(out[1:], ["sent", "frame 5 776f726c64", "LibraryTls false"], err)
        self.assertEqual(attempts, 1, err)
        self.assertNotIn(WARN_INVALID, err)
        self.assertTrue(target.done.wait(10))
        self.assertEqual(target.sessions[0]["rest"], frame(b"hello"))

    def test_self_signed_proxy_with_the_option(self):
        stunnel = self.proxy("self", self_signed=True)
        target = capture_peer.target(self)
        connect = f"connect-tcp 127.0.0.1:{target.port} 5000"
        out, err, attempts = self.run_net(stunnel, [connect, self.cache_line(stunnel), connect],
                                          option="Y")
        self.assertRegex(out[0], r"^connected Tcp local=127\.0\.0\.1:\d+$", err)
        self.assertEqual(out[1], "LibraryTls true")
        self.assertRegex(out[2], r"^connected Tcp ", err)
        # Two for the first connect (verifying, then accepting), one for the cached.
        self.assertEqual(attempts, 3, err)
        self.assertEqual(err.count(WARN_INVALID), 1, err)
        self.assertNotIn(WARN_SYSTEM, err)

    def test_self_signed_proxy_without_the_option(self):
        stunnel = self.proxy("self", self_signed=True)
        target = capture_peer.target(self)
        out, err, attempts = self.run_net(
            stunnel, [f"connect-tcp 127.0.0.1:{target.port} 5000", self.cache_line(stunnel)])
        self.assertEqual(out, ["error: The native tls error: certificate verify failed: self-signed certificate",
                               "none false"], err)
        self.assertEqual(attempts, 2, err)
        self.assertEqual(err.count(WARN_SYSTEM), 1, err)
        self.assertNotIn(WARN_INVALID, err)

    def test_common_name_only_proxy_falls_back_to_the_system_service(self):
        stunnel = self.proxy("cn", sans=None)
        target = capture_peer.target(self)
        connect = f"connect-tcp 127.0.0.1:{target.port} 5000"
        out, err, attempts = self.run_net(
            stunnel, [connect, self.cache_line(stunnel, "localhost"), connect], name="localhost")
        self.assertRegex(out[0], r"^connected Tcp local=127\.0\.0\.1:\d+$", err)
        self.assertEqual(out[1], "NativeTls false")
        self.assertRegex(out[2], r"^connected Tcp ", err)
        self.assertEqual(attempts, 3, err)
        self.assertEqual(err.count(WARN_SYSTEM), 1, err)

    def test_refused_connect_never_steps_to_accepting_invalid(self):
        # 407 from the proxy behind TLS: no certificate was rejected, so even with the
        # option the next attempt is the system service (verifying), then the error.
        stunnel = self.proxy(user="u", password="p")
        target = capture_peer.target(self)
        out, err, attempts = self.run_net(
            stunnel, [f"connect-tcp 127.0.0.1:{target.port} 5000", self.cache_line(stunnel)],
            option="Y")
        self.assertEqual(out, ["error: The HTTP code is not equal 200: 407", "none none"], err)
        self.assertEqual(attempts, 2, err)
        self.assertEqual(err.count(WARN_SYSTEM), 1, err)
        self.assertNotIn(WARN_INVALID, err)

    def test_a_handshake_time_out_ends_the_chain(self):
        # A proxy that accepts and never answers the TLS handshake: one attempt, then
        # the time-out, with or without the accepting-invalid step in the chain.
        silent = capture_peer.target(self)
        target = capture_peer.target(self)
        for option in ("N", "Y"):
            with self.subTest(option=option):
                before = len(silent.sessions)
                start = time.monotonic()
                out, err = net([f"connect-tcp 127.0.0.1:{target.port} 1500",
                                f"tls-cache https://127.0.0.1:{silent.port}"],
                               {**proxy_settings(f"https://127.0.0.1:{silent.port}"), FALLBACK: option})
                self.assertLess(time.monotonic() - start, 4)  # one attempt of 1.5 s and start-up
                self.assertEqual(out, ["error: deadline has elapsed",
                                       "none none" if option == "Y" else "none false"], err)
                self.assertEqual(len(silent.sessions) - before, 1, err)
                self.assertNotIn(WARN_SYSTEM, err)
                self.assertNotIn(WARN_INVALID, err)
                self.assertNotIn(FAILED, err)
        self.assertEqual(target.sessions, [])

    def test_cached_back_end_fails_without_retry(self):
        stunnel = self.proxy(user="u", password="p")
        target = capture_peer.target(self)
        good = proxy_settings(f"https://127.0.0.1:{stunnel.port}", "u", "p")
        # The same process: the success is cached, then a refused CONNECT (no route
        # to a closed port gives tinyproxy's error) makes only the error line.
        lines = [f"connect-tcp 127.0.0.1:{target.port} 5000", f"connect-tcp 127.0.0.1:1 5000"]
        before = stunnel.accepted()
        out, err = net(lines, good)
        self.assertRegex(out[0], r"^connected Tcp ", err)
        self.assertRegex(out[1], r"^error: The HTTP code is not equal 200: 5\d\d$", err)
        self.assertEqual(stunnel.accepted() - before, 2, err)
        self.assertIn(FAILED + "HttpCode200(", err)
        self.assertNotIn(WARN_SYSTEM, err)


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
