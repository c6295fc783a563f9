"""`vantorel-dev net` against scripted peers on loopback, in a network namespace of
the test's own: the direct path over a name with two addresses, bounded reads, the
exact CONNECT and SOCKS5 bytes, and proxies that misbehave."""
import base64
import socket
import unittest

import capture_peer
from harness import SandboxTest, free_port, main
from net_support import directional_keys, frame, key_line, net, proxy_settings, sealed

HOSTS = "127.0.0.1 localhost\n127.0.0.1 twoaddr.test\n127.0.0.2 twoaddr.test\n"


def too_big_header():
    n = (16 << 20) + 1
    return ((n << 2) | 3).to_bytes(4, "little")


class Direct(SandboxTest):
    def setUp(self):
        super().setUp()
        self.private_file("/etc/hosts", HOSTS)

    def test_name_with_two_addresses_the_first_refusing(self):
        order = [a[4][0] for a in socket.getaddrinfo("twoaddr.test", 1, socket.AF_INET, socket.SOCK_STREAM)]
        # The resolver puts 127.0.0.1 first, where nothing listens on the port.
        self.assertEqual(order, ["127.0.0.1", "127.0.0.2"])
        send_key, recv_key = directional_keys()
        target = capture_peer.target(self, frame(sealed(recv_key, b"world")), host="127.0.0.2")
        lines, err = net([f"connect-tcp twoaddr.test:{target.port} 3000", key_line(),
                          "send 68656c6c6f", "next"])
        self.assertRegex(lines[0], r"^connected Tcp local=127\.0\.0\.\d:\d+$", err)
        self.assertEqual(lines[1:], ["ok", "sent", "frame 5 776f726c64"])
        self.assertTrue(target.done.wait(10))
        self.assertEqual(target.sessions[0]["rest"], frame(sealed(send_key, b"hello")))

        port = free_port()
        lines, _ = net([f"connect-tcp twoaddr.test:{port} 3000", f"connect-tcp 127.0.0.1:{port} 3000"])
        self.assertEqual(lines, [f"error: Failed to connect to twoaddr.test:{port}",
                                 f"error: Failed to connect to 127.0.0.1:{port}"])

    def test_second_connection_from_the_local_address_of_the_first(self):
        a, b = capture_peer.target(self), capture_peer.target(self)
        lines, err = net([f"connect-tcp 127.0.0.1:{a.port} 3000", f"connect-tcp 127.0.0.1:{b.port} 3000 last"])
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith("connected Tcp local="), lines)
        self.assertEqual(lines[0], lines[1])
        self.assertTrue(b.done.wait(10))
        self.assertEqual(a.sessions[0]["peer"], b.sessions[0]["peer"])

    def test_bounded_reads_keep_what_arrived(self):
        whole = frame(b"split")
        peer = capture_peer.Scripted(self, greeting=whole[:3], steps=[(2, whole[3:])])
        lines, err = net([f"connect-tcp 127.0.0.1:{peer.port} 3000", "next-timeout 100",
                          "next-timeout 0", "send 00", "next-timeout 2000", "next-timeout 50"])
        self.assertEqual(lines[1:], ["end", "end", "sent", "frame 5 73706c6974", "end"], err)

    def test_refused_frames(self):
        big = capture_peer.target(self, too_big_header())
        lines, _ = net([f"connect-tcp 127.0.0.1:{big.port} 3000", "next", "next"])
        self.assertEqual(lines[1:], ["error (invalid-data): Too big packet", "end"])
        junk = capture_peer.target(self, frame(b"\x01\x02\x03\x04") + frame(b"z"))
        lines, _ = net([f"connect-tcp 127.0.0.1:{junk.port} 3000", key_line(), "next", "next"])
        self.assertEqual(lines[1:], ["ok", "error (other): decryption error", "frame 1 7a"])
        ended = capture_peer.Scripted(self, greeting=frame(b"abc")[:2], close_after=True)
        lines, _ = net([f"connect-tcp 127.0.0.1:{ended.port} 3000", "next", "next", "next"])
        self.assertEqual(lines[1:], ["error (other): bytes remaining on stream", "end", "end"])


class CapturedProxies(SandboxTest):
    OK = b"HTTP/1.1 200 Connection established\r\n\r\n"

    def test_connect_request_bytes_and_tunnel_bytes_in_the_reply_packet(self):
        proxy = capture_peer.http_proxy(self, self.OK + frame(b"tunnel"))
        settings = proxy_settings(f"http://a%20b:p%40ss@127.0.0.1:{proxy.port}")
        lines, err = net(["connect-tcp srv1.test:21116 3000", "next", "send 6869"], settings)
        self.assertEqual(lines[1:], ["frame 6 74756e6e656c", "sent"], err)
        self.assertTrue(proxy.done.wait(10))
        session = proxy.sessions[0]
        basic = base64.b64encode(b"a b:p@ss")
        self.assertEqual(session["steps"][0],
                         b"CONNECT srv1.test:21116 HTTP/1.1\r\nHost: srv1.test:21116\r\n"
                         b"Proxy-Authorization: Basic " + basic + b"\r\n\r\n")
        self.assertEqual(session["rest"], frame(b"hi"))
        # The stream's local address is our end towards the proxy.
        self.assertEqual(lines[0], f"connected Tcp local=127.0.0.1:{session['peer'][1]}")

    def test_ipv6_target_and_setting_credentials(self):
        proxy = capture_peer.http_proxy(self, self.OK)
        settings = proxy_settings(f"http://x:y@127.0.0.1:{proxy.port}", "u", "p")
        lines, err = net(["connect-tcp [2001:db8::1]:21116 3000"], settings)
        self.assertTrue(lines[0].startswith("connected Tcp"), err)
        self.assertTrue(proxy.done.wait(10))
        self.assertEqual(proxy.sessions[0]["steps"][0],
                         b"CONNECT [2001:db8::1]:21116 HTTP/1.1\r\nHost: [2001:db8::1]:21116\r\n"
                         b"Proxy-Authorization: Basic dTpw\r\n\r\n")

    def test_misbehaving_replies(self):
        fields = b"".join(b"X-F%d: v\r\n" % i for i in range(17))
        cases = [
            (b"HTTP/1.1 200 OK\r\n" + fields + b"\r\n", "error: HTTP parse error: too many headers"),
            (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 100000, "error: The maximum response header length is exceeded: 4097"),
            (b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "error: The HTTP code is not equal 200: 407"),
            (b"", "error: The end of file is reached"),
        ]
        for reply, want in cases:
            proxy = capture_peer.http_proxy(self, reply, close_after=not reply)
            lines, err = net(["connect-tcp srv1.test:21116 3000"], proxy_settings(f"http://127.0.0.1:{proxy.port}"))
            self.assertEqual(lines, [want], err)

    def test_unusable_targets_fail_before_any_connection(self):
        proxy = capture_peer.http_proxy(self, self.OK)
        settings = proxy_settings(f"http://127.0.0.1:{proxy.port}")
        invalid = "error: Target parse error: Target address is invalid: invalid address format"
        lines, _ = net(["connect-tcp srv1:99999 1000", "connect-tcp srv1 1000",
                        "connect-tcp srv\x01x:80 1000", "connect-tcp srv\x7f:80 1000",
                        f"connect-tcp {'a' * 256}:80 1000"], settings)
        self.assertEqual(lines, [invalid] * 4 + ["error: Target parse error: Target address is invalid: overlong domain"])
        self.assertEqual(proxy.sessions, [])
        lines, _ = net(["connect-tcp srv1:0 1000"], settings)
        self.assertTrue(lines[0].startswith("connected Tcp"), lines)

    def test_empty_and_unusable_proxy_settings(self):
        cases = [
            ("", "error: The url parse error: empty host"),
            ("socks4://127.0.0.1:1080", "error: The url is error: socks4"),
            ("user:secret@proxy.test:3128", "error: The url is error: user:***@proxy.test:3128"),
        ]
        for url, want in cases:
            lines, _ = net(["connect-tcp srv1:80 1000"], proxy_settings(url))
            self.assertEqual(lines, [want])

    def test_socks5_bytes(self):
        success = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00"
        request = b"\x05\x01\x00\x03\x09srv1.test\x52\x7c"
        proxy = capture_peer.socks5_proxy(self, [(4, b"\x05\x02"), (7, b"\x01\x00"),
                                                 (len(request), success + frame(b"x"))])
        lines, err = net(["connect-tcp srv1.test:21116 3000", "next"],
                         proxy_settings(f"socks5://a%20b:p@127.0.0.1:{proxy.port}"))
        self.assertEqual(lines[1:], ["frame 1 78"], err)
        self.assertTrue(proxy.done.wait(10))
        self.assertEqual(proxy.sessions[0]["steps"], [b"\x05\x02\x00\x02", b"\x01\x03a b\x01p", request])

        plain = capture_peer.socks5_proxy(self, [(3, b"\x05\x00"), (10, b"\x05\x05\x00\x01" + bytes(6))])
        lines, _ = net(["connect-tcp 192.0.2.10:80 3000"], proxy_settings(f"127.0.0.1:{plain.port}"))
        self.assertEqual(lines, ["error: SOCKS5 connect failed: connection refused"])
        self.assertTrue(plain.done.wait(10))
        self.assertEqual(plain.sessions[0]["steps"], [b"\x05\x01\x00", b"\x05\x01\x00\x01\xc0\x00\x02\x0a\x00\x50"])

    def test_a_silent_proxy_meets_the_deadline(self):
        silent = capture_peer.socks5_proxy(self, [(1000, b"")])
        lines, _ = net(["connect-tcp srv1:80 300"], proxy_settings(f"socks5://127.0.0.1:{silent.port}"))
        self.assertEqual(lines, ["error: deadline has elapsed"])


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
