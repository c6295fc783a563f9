"""WebSocket streams with `vantorel-dev net connect` against python3-websockets, the
test CA as the system's trust store: binary echo, the opening request's exact
fields, refused upgrades, wss and its back-end chain (ended by a time-out or a
failed proxy stage), and wss through every proxy kind (TLS inside TLS behind an
HTTPS proxy)."""
import time

import capture_peer
import microsocks_peer
import stunnel_peer
import tinyproxy_peer
import websockets_peer
from harness import SandboxTest, main
from net_support import key_line, net, proxy_settings
from test_ca import trusted_test_ca

ECHO = ["send 68656c6c6f", "next"]
ECHOED = ["sent", "frame 5 68656c6c6f"]
CONNECTED = r"^connected WebSocket local=127\.0\.0\.1:\d+$"


class WebSocket(SandboxTest):
    def setUp(self):
        super().setUp()
        self.ca = trusted_test_ca(self)

    def test_ws_echo_and_the_opening_request(self):
        server = websockets_peer.start(self)
        url = f"ws://127.0.0.1:{server.port}/echo"
        out, err = net([f"connect {url} 5000", *ECHO, f"tls-cache {url}"])
        self.assertRegex(out[0], CONNECTED, err)
        self.assertEqual(out[1:], ECHOED + ["Plain false"], err)
        self.assertEqual(server.requests(), [
            f"request /echo Host: 127.0.0.1:{server.port}|Connection: Upgrade|Upgrade: websocket|"
            "Sec-WebSocket-Version: 13|Sec-WebSocket-Key: " + server.requests()[0].rsplit(": ", 1)[1]])
        self.assertEqual(len(server.requests()[0].rsplit(": ", 1)[1]), 24)

    def test_messages_on_demand(self):
        server = websockets_peer.start(self)
        url = f"ws://127.0.0.1:{server.port}/echo"
        hexed = lambda text: text.encode().hex()
        out, err = net([f"connect {url} 5000",
                        f"send {hexed('text')}", "next",
                        f"send {hexed('ping')}", "next",
                        # A receive that times out stays pending; the next one gets it.
                        f"send {hexed('late')}", "next-timeout 100", "next",
                        f"send {hexed('close')}", "next"])
        self.assertRegex(out[0], CONNECTED, err)
        self.assertEqual(out[1:], ["sent", f"frame 2 {hexed('hi')}", "sent", f"frame 4 {hexed('pong')}",
                                   "sent", "end", f"frame 4 {hexed('late')}", "sent", "end"], err)

    def test_text_after_the_key_is_invalid_data(self):
        server = websockets_peer.start(self)
        url = f"ws://127.0.0.1:{server.port}/greet"
        out, err = net([f"connect {url} 5000", key_line(), "next"])
        self.assertEqual(out[1:], ["ok", "error (invalid-data): WebSocket text frame received after "
                                   "encryption was enabled"], err)

    def test_dispatch_by_target_text(self):
        server = websockets_peer.start(self)
        target = capture_peer.target(self)
        out, err = net([f"connect 127.0.0.1:{target.port} 5000",
                        f"connect WEBRTC://127.0.0.1:{target.port} 5000",
                        f"connect ws://127.0.0.1:{server.port}/echo"])
        self.assertRegex(out[0], r"^connected Tcp local=127\.0\.0\.1:\d+$", err)
        # Capital letters are no WebRTC endpoint: the text goes on to TCP and fails there.
        self.assertTrue(out[1].startswith("error: "), out)
        self.assertRegex(out[2], CONNECTED, err)
        # With "allow-websocket" an address target goes to WebSocket on its port + 2.
        out, err = net([f"connect 127.0.0.1:{server.port - 2} 5000", *ECHO], {"allow-websocket": "Y"})
        self.assertRegex(out[0], CONNECTED, err)
        self.assertEqual(out[1:], ECHOED, err)
        self.assertEqual(server.requests()[-1].split(" ")[1], "/")

    def test_urls_with_control_bytes_connect_nowhere(self):
        target = capture_peer.target(self)
        base = f"ws://127.0.0.1:{target.port}"
        out, err = net([f"connect {base}/ws/id\x7f 5000", f"connect {base}/\x01/ws/id 5000",
                        f"connect ws://127.0.0.1\x0b:{target.port}/ 5000"])
        self.assertEqual(out, ["error: URL error: invalid character in the URL"] * 3, err)
        self.assertEqual(target.sessions, [])

    def test_refused_upgrades(self):
        server = websockets_peer.start(self)
        base = f"ws://127.0.0.1:{server.port}"
        out, err = net([f"connect {base}/moved 5000", f"connect {base}/missing 5000"])
        self.assertEqual(out, [
            "error: WebSocket connection failed (HTTP error: 301 Moved Permanently). "
            "The server may not support WebSocket.",
            "error: WebSocket error: HTTP error: 404 Not Found"], err)
        self.assertIn("WebSocket connection failed with tls_type Plain: ", err)

    def test_wss_with_the_test_leaf(self):
        server = websockets_peer.start(self, *self.ca.leaf("ws"))
        url = f"wss://localhost:{server.port}/echo"
        out, err = net([f"connect {url} 5000", *ECHO, f"tls-cache {url}"])
        self.assertRegex(out[0], CONNECTED, err)
        self.assertEqual(out[1:], ECHOED + ["LibraryTls false"], err)
        self.assertEqual(len(server.requests()), 1)

    def test_wss_self_signed_chain(self):
        server = websockets_peer.start(self, *self.ca.leaf("self", self_signed=True))
        url = f"wss://localhost:{server.port}/echo"
        out, err = net([f"connect {url} 5000", f"tls-cache {url}", f"connect {url} 5000"],
                       {"allow-insecure-tls-fallback": "Y"})
        self.assertRegex(out[0], CONNECTED, err)
        self.assertEqual(out[1], "LibraryTls true")
        self.assertRegex(out[2], CONNECTED, err)
        self.assertEqual(err.count("Library TLS WebSocket connection failed, retrying accepting "
                                   f"invalid certificates: {url}, "), 1, err)
        out, err = net([f"connect {url} 5000", f"tls-cache {url}"])
        self.assertEqual(out[1], "none false", err)
        self.assertEqual(err.count("Library TLS WebSocket connection failed, retrying with the "
                                   f"system TLS service: {url}, "), 1, err)
        self.assertIn("WebSocket connection failed with tls_type NativeTls: ", err)

    def test_refused_wss_upgrade_never_steps_to_accepting_invalid(self):
        # The certificate passed; a 404 says nothing about it, so even with the option
        # the only further attempt is the system service, verifying.
        server = websockets_peer.start(self, *self.ca.leaf("ws"))
        url = f"wss://localhost:{server.port}/missing"
        out, err = net([f"connect {url} 5000", f"tls-cache {url}"],
                       {"allow-insecure-tls-fallback": "Y"})
        self.assertEqual(out, ["error: WebSocket error: HTTP error: 404 Not Found", "none none"], err)
        self.assertEqual(len(server.requests()), 2, err)
        self.assertNotIn("retrying accepting invalid certificates", err)
        self.assertEqual(err.count("retrying with the system TLS service"), 1, err)

    def test_a_time_out_ends_the_chain(self):
        # The server accepts and never answers the TLS handshake: one attempt, one
        # deadline, although every later row of the chain would match.
        silent = capture_peer.target(self)
        url = f"wss://127.0.0.1:{silent.port}/ws/id"
        for option in ("N", "Y"):
            with self.subTest(option=option):
                before = len(silent.sessions)
                start = time.monotonic()
                out, err = net([f"connect {url} 1500", f"tls-cache {url}"],
                               {"allow-insecure-tls-fallback": option})
                self.assertLess(time.monotonic() - start, 4)  # one attempt of 1.5 s and start-up
                self.assertEqual(out[0], "error: deadline has elapsed", err)
                self.assertEqual(len(silent.sessions) - before, 1, err)
                self.assertNotIn("retrying", err)

    def test_a_failed_proxy_stage_ends_the_attempt(self):
        # A CONNECT answered 407: no other TLS back-end is tried for the server.
        url = "wss://localhost:21118/ws/id"
        proxy = capture_peer.http_proxy(self, b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
        out, err = net([f"connect {url} 5000", f"tls-cache {url}"],
                       {**proxy_settings(f"http://127.0.0.1:{proxy.port}"), "allow-insecure-tls-fallback": "Y"})
        self.assertEqual(out, ["error: The HTTP code is not equal 200: 407", "none none"], err)
        self.assertEqual(len(proxy.sessions), 1, err)
        self.assertNotIn("retrying", err)
        self.assertNotIn("WebSocket connection failed", err)

    def test_wss_through_every_proxy_kind(self):
        server = websockets_peer.start(self, *self.ca.leaf("ws"))
        url = f"wss://localhost:{server.port}/echo"
        behind = tinyproxy_peer.start(self)
        stunnel = stunnel_peer.start(self, *self.ca.leaf("proxy"), behind)
        socks = microsocks_peer.start(self)
        for proxy in (f"http://127.0.0.1:{behind}", f"https://127.0.0.1:{stunnel.port}",
                      f"socks5://127.0.0.1:{socks}"):
            with self.subTest(proxy=proxy):
                out, err = net([f"connect {url} 5000", *ECHO], proxy_settings(proxy))
                self.assertRegex(out[0], CONNECTED, err)
                self.assertNotEqual(int(out[0].rsplit(":", 1)[1]), server.port)
                self.assertEqual(out[1:], ECHOED, err)


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
