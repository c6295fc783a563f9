"""The IPv6 probe (`vantorel-dev ipv6-probe`) in a network namespace of the test's own
(loopback only): coturn answers with an IPv6 XOR-MAPPED-ADDRESS over PUBLIC, a
documentation address added to the loopback, since the probe never keeps ::1; small UDP
fakes stay silent, answer with IPv4, answer late or answer with an error; addresses
added to the namespace's loopback play the local source address; a name server
that never answers (a UDP socket on the namespace's loopback, named by a private
/etc/resolv.conf) holds the names of the servers. The STUN servers and the resolver
come from the tool's options, never the built-in ones."""
import re
import socket
import subprocess
import threading
import time

import coturn_peer
import stun_fakes
from harness import IP, SandboxTest, main
from net_support import dev_settings

NO_LOCAL = "[::1]:53"  # the source towards it is ::1, which is no public address
PUBLIC = "2001:db8::7"  # the servers listen here, so the sender's address they map is this
FOUND = f"public_ipv6 [{PUBLIC}]:0"


def probe(*args):
    return dev_settings(["ipv6-probe", *args])


def add_address(address):
    subprocess.run([IP, "-6", "addr", "replace", f"{address}/128", "dev", "lo", "nodad"], check=True)


def silent_name_server(test):
    """Takes every DNS query on 127.0.0.1:53 and answers none; /etc/resolv.conf names
    it, with long waits, for the test's duration."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    sock.settimeout(0.2)
    queries = []
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                queries.append(sock.recvfrom(4096)[0])
            except socket.timeout:
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    test.private_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n")
    test.addCleanup(lambda: (stop.set(), thread.join(5), sock.close()))
    return queries


def stun_fake(test, mode, **kwargs):
    return stun_fakes.StunFake(test, mode, host=PUBLIC, **kwargs)


class Ipv6ProbeTest(SandboxTest):
    def setUp(self):
        super().setUp()
        add_address(PUBLIC)

    def test_coturn_answers_over_ipv6(self):
        port = coturn_peer.start(self, ipv6=PUBLIC)
        lines, err = probe("--stun", f"[{PUBLIC}]:{port}", "--resolver", NO_LOCAL)
        self.assertEqual(lines, [FOUND], err)
        self.assertIn(f"Found public IPv6 address via STUN server [{PUBLIC}]:{port}: [{PUBLIC}]:0", err)
        self.assertNotIn("Found public IPv6 address locally", err)

    def test_a_loopback_answer_is_never_kept(self):
        port = coturn_peer.start(self)
        lines, err = probe("--stun", f"[::1]:{port}", "--resolver", NO_LOCAL)
        self.assertEqual(lines, ["public_ipv6 none"], err)
        self.assertIn("STUN server returned the loopback address", err)

    def test_one_probe_per_minute(self):
        port = coturn_peer.start(self, ipv6=PUBLIC)
        lines, err = probe("--stun", f"[{PUBLIC}]:{port}", "--resolver", NO_LOCAL, "--runs", "2")
        self.assertEqual(lines, [FOUND] * 2, err)
        self.assertEqual(err.count("Found public IPv6 address via STUN server"), 1, err)

    def test_first_answer_wins_and_the_silent_are_dropped(self):
        quiet = stun_fake(self, "silent")
        late = stun_fake(self, "late", delay=0.2)
        start = time.monotonic()
        lines, err = probe("--stun", quiet.text, "--stun", late.text, "--resolver", NO_LOCAL)
        self.assertLess(time.monotonic() - start, 4)
        self.assertEqual(lines, [FOUND], err)
        self.assertIn(f"via STUN server {late.text}", err)

    def test_late_answer_after_retransmissions_of_one_transaction(self):
        late = stun_fake(self, "late", answer_from=2)
        lines, err = probe("--stun", late.text, "--resolver", NO_LOCAL)
        self.assertEqual(lines, [FOUND], err)
        times = [t for t, _ in late.requests]
        requests = [r for _, r in late.requests]
        self.assertEqual(len(requests), 3)
        self.assertEqual({r[8:20] for r in requests}, {requests[0][8:20]})  # one transaction id
        self.assertEqual({stun_fakes.software(r) for r in requests}, {"Vantorel"})
        for a, b in zip(times, times[1:]):
            self.assertAlmostEqual(b - a, 1.0, delta=0.3)

    def test_nobody_answers_within_five_seconds(self):
        quiet = stun_fake(self, "silent")
        start = time.monotonic()
        lines, err = probe("--stun", quiet.text, "--resolver", NO_LOCAL)
        self.assertGreaterEqual(time.monotonic() - start, 5)
        self.assertEqual(lines, ["public_ipv6 none"], err)
        self.assertIn("No STUN server answered for IPv6 within 5000ms", err)
        # Sent every second until the deadline drops the query (at 5 s, close to the sixth).
        self.assertIn(len(quiet.requests), (5, 6))

    def test_a_silent_name_server_is_left_at_the_deadline(self):
        queries = silent_name_server(self)
        start = time.monotonic()
        lines, err = probe("--stun", "stun.silent.test:3478", "--resolver", NO_LOCAL)
        took = time.monotonic() - start
        self.assertEqual(lines, ["public_ipv6 none"], err)
        self.assertIn("No STUN server answered for IPv6 within 5000ms", err)
        self.assertGreaterEqual(took, 5)
        self.assertLess(took, 9)  # the lookup itself would wait 20 s and more
        self.assertTrue(queries, "the name was asked for")

    def test_all_failing(self):
        v4 = stun_fake(self, "ipv4")
        refusing = stun_fake(self, "error", delay=0.3)  # fails last
        lines, err = probe("--stun", "127.0.0.1:3478", "--stun", v4.text, "--stun", refusing.text,
                           "--resolver", NO_LOCAL)
        self.assertEqual(lines, ["public_ipv6 none"], err)
        self.assertIn("Failed to get public IPv6 address: STUN server returned error 400: Bad Request", err)
        self.assertEqual(len(refusing.requests), 1)

    def test_each_failure_alone(self):
        v4 = stun_fake(self, "ipv4")
        for server, text in (("127.0.0.1:3478", "Failed to resolve STUN ipv6 server address: 127.0.0.1:3478"),
                             (v4.text, "STUN server returned non-IPv6 address: 192.0.2.1:4000")):
            with self.subTest(server=server):
                lines, err = probe("--stun", server, "--resolver", NO_LOCAL)
                self.assertEqual(lines, ["public_ipv6 none"], err)
                self.assertIn(f"Failed to get public IPv6 address: {text}", err)

    def test_local_source_address(self):
        add_address("2001:db8::5")
        add_address("fd00::1")
        refusing = stun_fake(self, "error")
        lines, err = probe("--stun", refusing.text, "--resolver", "[2001:db8::5]:53")
        self.assertEqual(lines, ["public_ipv6 [2001:db8::5]:0"], err)
        self.assertIn("Found public IPv6 address locally: [2001:db8::5]:0", err)
        # A unique-local source is not kept; a STUN answer replaces a local one.
        late = stun_fake(self, "late")
        lines, err = probe("--stun", late.text, "--resolver", "[fd00::1]:53")
        self.assertEqual(lines, [FOUND], err)
        self.assertNotIn("locally", err)
        lines, err = probe("--stun", late.text, "--resolver", "[2001:db8::5]:53")
        self.assertEqual(lines, [FOUND], err)
        self.assertLess(err.index("locally: [2001:db8::5]:0"), err.index("via STUN server"))

    def test_no_route_is_a_warning_and_the_servers_are_still_asked(self):
        late = stun_fake(self, "late")
        lines, err = probe("--stun", late.text, "--resolver", "[2001:db8:ffff::1]:53")
        self.assertRegex(err, re.compile(r"WARN .*Failed to bind IPv6 socket: \S"))
        self.assertEqual(lines, [FOUND], err)


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
