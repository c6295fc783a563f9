"""The NAT-type test (`vantorel-dev nat-test`, `nat-thread`) against a fake rendezvous
server that answers NAT probes on its two neighbouring ports, in a network namespace
of the test's own (loopback only). The server comes from a forced
"custom-rendezvous-server"; the stored type and "local-ip-addr" are read back."""
import re
import threading
import time

import fake_rendezvous
import rendezvous_proto
from harness import SandboxTest, free_port, main
from net_support import dev_settings

ANSWER = fake_rendezvous.FakeNatServer.ANSWER


class NatTypeTest(rendezvous_proto.WithProto, SandboxTest):
    def server(self, *attempts):
        return fake_rendezvous.FakeNatServer(self, self.pb, list(attempts) or None)

    def run_dev(self, command, server_text, **more):
        return dev_settings([command], {"custom-rendezvous-server": server_text, **more})

    def test_same_port_is_asymmetric_and_different_ports_symmetric(self):
        for second, result, nat_type, name in ((ANSWER, "true", 1, "ASYMMETRIC"),
                                               ([("answer", 7)], "true", 2, "SYMMETRIC")):
            with self.subTest(name=name):
                server = self.server({"first": ANSWER, "second": second})
                lines, err = self.run_dev("nat-test", server.text)
                self.assertEqual(lines, [f"result {result}", f"nat_type {nat_type}",
                                         "local-ip-addr 127.0.0.1"], err)
                first, other = server.connections
                self.assertEqual((first["port"], other["port"]), (server.port, server.port - 1))
                # The second connection comes from the first one's local port.
                self.assertEqual(first["client"], other["client"])
                self.assertEqual([c["serial"] for c in server.connections], [3, 3])
                self.assertEqual({c["member"] for c in server.connections}, {"nat_probe_request"})
                self.assertRegex(err, rf"Tested nat type: {name} in \d+\.\d{{3}}ms")
                self.assertIn(f"Got nat response from {server.text}: port={first['client'][1]}", err)
                self.assertEqual(server.errors, [])

    def test_one_key_exchange_in_front_of_the_answer_is_skipped(self):
        server = self.server({"first": [("kx",), ("answer", None)], "second": ANSWER})
        lines, err = self.run_dev("nat-test", server.text)
        self.assertEqual(lines[:2], ["result true", "nat_type 1"], err)

    def test_answers_that_measure_nothing(self):
        cases = [
            ("two key exchanges", [("kx",), ("kx",), ("answer", None)], ANSWER, 1),
            ("closed without an answer", [("close",)], ANSWER, 1),
            ("unparsable answer", [("garbage",)], ANSWER, 1),
            ("another member", [("other",)], ANSWER, 2),
            ("port 0 on the second", ANSWER, [("answer", 0)], 2),
            ("negative port", [("answer", -5)], ANSWER, 2),
        ]
        for what, first, second, connections in cases:
            with self.subTest(what):
                server = self.server({"first": first, "second": second})
                lines, err = self.run_dev("nat-test", server.text)
                self.assertEqual(lines, ["result false", "nat_type 0", "local-ip-addr 127.0.0.1"], err)
                # Without an answer on the first connection the second is not tried.
                self.assertEqual(len(server.connections), connections)
                self.assertNotIn("Tested nat type", err)

    def test_silence_waits_out_the_reply_time(self):
        server = self.server({"first": [], "second": ANSWER})
        start = time.monotonic()
        lines, err = self.run_dev("nat-test", server.text)
        self.assertGreaterEqual(time.monotonic() - start, 18)
        self.assertEqual(lines[:2], ["result false", "nat_type 0"], err)
        self.assertEqual(len(server.connections), 1)

    def test_unreachable_server_is_an_error(self):
        port = free_port()
        lines, err = self.run_dev("nat-test", f"127.0.0.1:{port}")
        self.assertTrue(lines[0].startswith("error: "), lines)
        self.assertEqual(lines[1:], ["nat_type 0", "local-ip-addr "])

    def test_thread_retries_until_measured(self):
        server = self.server({"first": [("close",)], "second": ANSWER},
                             {"first": ANSWER, "second": [("answer", 9)]})
        start = time.monotonic()
        lines, err = self.run_dev("nat-thread", server.text)
        self.assertEqual(lines, ["nat_type 2", "local-ip-addr 127.0.0.1"], err)
        self.assertGreaterEqual(time.monotonic() - start, 1)  # the first wait is 1 s
        self.assertEqual(len(re.findall("Testing nat", err)), 2, err)
        self.assertEqual([c["port"] for c in server.connections],
                         [server.port, server.port, server.port - 1])

    def test_thread_through_a_proxy_or_websocket_stores_symmetric(self):
        server = self.server()
        for more in ({"proxy-url": f"socks5://127.0.0.1:{free_port()}"}, {"allow-websocket": "Y"}):
            with self.subTest(more):
                lines, err = self.run_dev("nat-thread", server.text, **more)
                self.assertEqual(lines, ["nat_type 2", "local-ip-addr "], err)
                self.assertNotIn("Testing nat", err)
        self.assertEqual(server.connections, [])

    def test_thread_logs_a_failed_attempt_and_retries(self):
        # Nobody listens at first; a server on that port measures the second attempt.
        port, held = fake_rendezvous.free_port_pair()
        for s in held:
            s.close()
        out = {}
        thread = threading.Thread(
            target=lambda: out.update(run=self.run_dev("nat-thread", f"127.0.0.1:{port}")))
        thread.start()
        time.sleep(0.5)
        server = self.server_on(port)
        thread.join(60)
        lines, err = out["run"]
        self.assertIn(f"test nat: Failed to connect to 127.0.0.1:{port}", err)
        self.assertEqual(lines, ["nat_type 1", "local-ip-addr 127.0.0.1"], err)
        self.assertEqual(len(server.connections), 2)

    def server_on(self, port):
        return fake_rendezvous.FakeNatServer(self, self.pb, port=port)


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
