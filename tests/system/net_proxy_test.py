"""Sealed frames through real proxies (tinyproxy, squid, microsocks, dante) with
`vantorel-dev net`, in a network namespace of the test's own (loopback only): the
bytes the target receives are exactly the sealed frame, and the frame the target
sends opens. Also the proxies' refusals as our errors."""
import socket
import unittest

import capture_peer
import dante_peer
import microsocks_peer
import squid_peer
import tinyproxy_peer
from harness import SandboxTest, free_port, main
from net_support import directional_keys, frame, key_line, net, proxy_settings, sealed

HOSTS = "127.0.0.1 localhost\n127.0.0.1 target.test\n"


class SealedThroughProxies(SandboxTest):
    def setUp(self):
        super().setUp()
        self.private_file("/etc/hosts", HOSTS)
        self.send_key, self.recv_key = directional_keys()

    def carry(self, settings, target_host="127.0.0.1"):
        """Connects through the proxy to a target, applies the key, sends and receives."""
        answer = frame(sealed(self.recv_key, b"world"))
        target = capture_peer.target(self, answer)
        lines, err = net([f"connect-tcp {target_host}:{target.port} 5000", key_line(),
                          "send 68656c6c6f", "next"], settings)
        self.assertEqual(len(lines), 4, (lines, err))
        self.assertRegex(lines[0], r"^connected Tcp local=127\.0\.0\.1:\d+$")
        self.assertNotEqual(int(lines[0].rsplit(":", 1)[1]), target.port)
        self.assertEqual(lines[1:], ["ok", "sent", "frame 5 776f726c64"], err)
        self.assertTrue(target.done.wait(10))
        self.assertEqual(target.sessions[0]["rest"], frame(sealed(self.send_key, b"hello")))
        return lines

    def refused(self, settings, target_text, want):
        lines, err = net([f"connect-tcp {target_text} 5000"], settings)
        self.assertEqual(lines, [want], err)

    def test_tinyproxy(self):
        port = tinyproxy_peer.start(self)
        self.carry(proxy_settings(f"http://127.0.0.1:{port}"))

    def test_tinyproxy_with_credentials(self):
        port = tinyproxy_peer.start(self, "u", "p")
        target = capture_peer.target(self)
        self.carry(proxy_settings(f"http://127.0.0.1:{port}", "u", "p"))
        self.carry(proxy_settings(f"http://u:p@127.0.0.1:{port}"))
        # A user name without a password in the setting: the URL's pair stays.
        self.carry(proxy_settings(f"http://u:p@127.0.0.1:{port}", "u", ""))
        self.refused(proxy_settings(f"http://127.0.0.1:{port}"), f"127.0.0.1:{target.port}",
                     "error: The HTTP code is not equal 200: 407")
        self.refused(proxy_settings(f"http://127.0.0.1:{port}", "u", "wrong"),
                     f"127.0.0.1:{target.port}", "error: The HTTP code is not equal 200: 401")

    def test_squid(self):
        port = squid_peer.start(self)
        self.carry(proxy_settings(f"http://127.0.0.1:{port}"))

    def test_microsocks(self):
        port = microsocks_peer.start(self)
        self.carry(proxy_settings(f"socks5://127.0.0.1:{port}"))
        # A name goes to the proxy as a name; it resolves it itself.
        self.carry(proxy_settings(f"127.0.0.1:{port}"), target_host="target.test")

    def test_microsocks_with_credentials(self):
        port = microsocks_peer.start(self, "u", "p")
        target = capture_peer.target(self)
        self.carry(proxy_settings(f"socks5://127.0.0.1:{port}", "u", "p"))
        self.carry(proxy_settings(f"socks5://u:p@127.0.0.1:{port}"))
        self.refused(proxy_settings(f"socks5://127.0.0.1:{port}", "u", "wrong"),
                     f"127.0.0.1:{target.port}", "error: SOCKS5 authentication failed")
        self.refused(proxy_settings(f"socks5://127.0.0.1:{port}"), f"127.0.0.1:{target.port}",
                     "error: SOCKS5 server accepts none of the offered authentication methods")

    def test_dante(self):
        port = dante_peer.start(self)
        self.carry(proxy_settings(f"socks5://127.0.0.1:{port}"))
        self.refused(proxy_settings(f"socks5://127.0.0.1:{port}"), f"127.0.0.1:{free_port()}",
                     "error: SOCKS5 connect failed: connection refused")


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
