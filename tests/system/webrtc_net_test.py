"""WebRTC between two `vantorel-dev net` processes on the real stack, in a network
namespace of their own: each side offering, every size both ways, the same offer
twice, the binding-check setting, hostile peers, and no UDP socket left after a drop."""
import base64
import json
import os
import signal
import time

import coturn_peer
import harness
import webrtc_support as ws


class NetToNet(harness.SandboxTest):
    def setUp(self):
        super().setUp()
        ws.loopback_addresses()

    def dropped_leaves_no_udp(self, *sessions):
        for s in sessions:
            s.send("drop")
        for s in sessions:
            self.assertTrue(harness.wait_for(lambda: s.udp_sockets() == 0, timeout=10),
                            f"UDP sockets left: {s.udp_sockets()}")

    def test_each_side_offering_carries_every_size(self):
        for dispatch in (False, True):
            with self.subTest(dispatch=dispatch):
                a, b = ws.NetSession(self, log="debug"), ws.NetSession(self, log="debug")
                offer, answer = ws.connect_pair(self, a, b, dispatch=dispatch)
                self.assertEqual(offer["settings"], "checks=default policy=all servers=1")
                self.assertEqual(answer["settings"], "checks=74 policy=all servers=1")
                self.assertEqual(offer["key"], answer["key"])  # the offer's fingerprint
                self.assertTrue(ws.wait_state(a, "Connected").startswith("state Connected"))
                self.assertTrue(ws.wait_state(b, "Connected").startswith("state Connected"))
                ws.carry_all_sizes(self, a, b)
                self.assertEqual(a.ask("sessions"), f"session offer:{offer['key']} users=0 claimed=true abandoned=false")
                self.assertEqual(a.expect(), "sessions 1")
                self.assertEqual(b.ask("sessions"), f"session answer:{offer['key']} users=0 claimed=true abandoned=false")
                self.assertEqual(b.expect(), "sessions 1")
                self.assertIn("SCTP congestion control off requested: true", a.log())
                self.dropped_leaves_no_udp(a, b)
                # The close reaches the table: the entries are gone.
                self.assertTrue(harness.wait_for(lambda: a.ask("sessions") == "sessions 0", timeout=10))

    def test_bare_prefix_offers_with_more_checks(self):
        a = ws.NetSession(self)
        out = a.connect("webrtc://")
        self.assertEqual(out["settings"], "checks=74 policy=all servers=1")
        self.assertEqual(a.ask("state"), "state Connecting disconnected=false")

    def test_same_offer_twice_reuses_the_peer(self):
        a, b = ws.NetSession(self), ws.NetSession(self, log="debug")
        offer = a.connect("-")
        first = b.connect(offer["endpoint"])
        second = b.connect(offer["endpoint"])
        self.assertEqual(first["endpoint"], second["endpoint"])
        self.assertIn("Start webrtc with cached peer", b.log())
        self.assertEqual(b.ask("sessions"), f"session answer:{offer['key']} users=0 claimed=true abandoned=false")
        self.assertEqual(b.expect(), "sessions 1")
        # A different offer under the same fingerprint gets a peer of its own.
        forged = forge(offer["endpoint"], lambda sdp: sdp.replace("a=ice-ufrag:", "a=ice-ufrag:x"))
        third = b.connect(forged)
        self.assertNotEqual(third["endpoint"], first["endpoint"])
        self.assertIn("Ignoring cached webrtc peer: a different offer under the same key", b.log())

    def test_bad_targets_make_nothing(self):
        a = ws.NetSession(self)
        cases = [
            ("webrtc://%%%", "error: Failed to decode Base64 SDP"),
            ("webrtc://" + base64.b64encode(b"{}").decode(),
             'error: invalid session description: missing or non-text "type"'),
            (forge_json({"type": "offer", "sdp": "v=0\r\n"}), "error: SDP fingerprint attribute not found"),
        ]
        for target, error in cases:
            self.assertEqual(a.ask(f"webrtc-connect {target} 1000"), error)
        self.assertEqual(a.ask("sessions"), "sessions 0")
        self.assertEqual(a.udp_sockets(), 0)

    def test_tampered_fingerprint_never_connects(self):
        a, b = ws.NetSession(self), ws.NetSession(self)
        offer = a.connect("-")
        tampered = forge(offer["endpoint"], tamper_fingerprint)
        answer = b.connect(tampered)
        self.assertEqual(a.ask("answer " + answer["endpoint"]), "answer applied")
        time.sleep(1)
        ws.give_candidates(list(a.candidates), b)
        ws.give_candidates(list(b.candidates), a)
        self.assertEqual(ws.wait_state(b, "Closed"), "state Closed failed disconnected=false")
        self.assertFalse(a.ask("state").startswith("state Connected"))
        self.assertEqual(b.ask("next-sha"), "error (other): WebRTC connection closed: failed")
        self.assertIsNone(b.proc.poll())
        self.assertIsNone(a.proc.poll())
        self.assertTrue(harness.wait_for(lambda: b.udp_sockets() == 0, timeout=10))

    def test_bad_and_oversized_fragments_close_the_connection(self):
        cases = [
            ("01", "error (invalid-data): WebRTC FRAG_MORE fragment carries no payload"),
            ("02aa", "error (invalid-data): WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE"),
            ("00" + "ab" * 70000,
             "error (other): data channel read error: message of 70001 bytes exceeds the read size 65536"),
        ]
        for raw, error in cases:
            with self.subTest(raw=raw[:8]):
                a, b = ws.NetSession(self), ws.NetSession(self)
                ws.connect_pair(self, a, b)
                self.assertTrue(ws.wait_state(b, "Connected").startswith("state Connected"))
                self.assertEqual(a.ask("raw " + raw), "sent")
                self.assertEqual(b.ask("next-sha"), error)
                self.assertEqual(ws.wait_state(b, "Closed"), "state Closed closed disconnected=false")
                self.assertTrue(harness.wait_for(lambda: b.udp_sockets() == 0, timeout=10))
                # The clean close reaches the other side at once.
                self.assertEqual(a.ask("next-sha", timeout=20), "end")
                self.assertIsNone(b.proc.poll())

    def test_vanished_peer_disconnects_then_fails(self):
        a, b = ws.NetSession(self), ws.NetSession(self)
        ws.connect_pair(self, a, b)
        self.assertTrue(ws.wait_state(a, "Connected").startswith("state Connected"))
        os.kill(b.proc.pid, signal.SIGKILL)
        self.assertTrue(harness.wait_for(lambda: a.ask("state") == "state Connected disconnected=true",
                                         timeout=20))
        self.assertEqual(ws.wait_state(a, "Closed", timeout=40), "state Closed failed disconnected=true")
        # The reader learns it, and its failure closes the connection.
        self.assertEqual(a.ask("next-sha"), "error (other): WebRTC connection closed: failed")
        self.assertTrue(harness.wait_for(lambda: a.udp_sockets() == 0, timeout=10))
        self.assertIsNone(a.proc.poll())

    def test_read_waiting_when_the_peer_vanishes_ends(self):
        a, b = ws.NetSession(self), ws.NetSession(self)
        ws.connect_pair(self, a, b)
        self.assertTrue(ws.wait_state(a, "Connected").startswith("state Connected"))
        a.send("next-sha")  # waits for a message that never comes
        time.sleep(0.5)
        os.kill(b.proc.pid, signal.SIGKILL)
        # Once the connection has failed, the read ends...
        self.assertEqual(a.expect(timeout=60), "end")
        self.assertEqual(a.ask("state"), "state Closed failed disconnected=true")
        # ...and nothing is left waiting: the end of input ends the process.
        a.proc.stdin.close()
        self.assertEqual(a.proc.wait(timeout=10), 0)

    def test_relay_only_through_coturn(self):
        port = coturn_peer.start_relay(self)
        settings = {"ice-servers": f"stun:127.0.0.1:3478,turn://{coturn_peer.USER}:{coturn_peer.PASSWORD}@127.0.0.1:{port}"}
        a, b = ws.NetSession(self, settings), ws.NetSession(self, settings)
        offer, answer = ws.connect_pair(self, a, b, relay=True, settle=2.0)
        self.assertEqual(offer["settings"], "checks=default policy=relay servers=2")
        self.assertEqual(answer["settings"], "checks=74 policy=relay servers=2")
        self.assertTrue(ws.wait_state(a, "Connected", timeout=30).startswith("state Connected"))
        for s in (a, b):
            self.assertTrue(s.candidates)
            self.assertTrue(all(" typ relay " in c for c in s.candidates), s.candidates)
        for n in (0, 60001, 1 << 20):
            self.assertEqual(a.ask(f"send-pattern {n} 5", timeout=60), "sent")
            self.assertEqual(b.ask("next-sha", timeout=60), f"frame {n} {ws.pattern_sha(n, 5)}")
        self.dropped_leaves_no_udp(a, b)


def forge_json(obj):
    return "webrtc://" + base64.b64encode(json.dumps(obj, separators=(",", ":")).encode()).decode()


def forge(endpoint, change_sdp):
    """The endpoint with its SDP changed."""
    obj = json.loads(base64.b64decode(endpoint[len("webrtc://"):]))
    obj["sdp"] = change_sdp(obj["sdp"])
    return forge_json(obj)


def tamper_fingerprint(sdp):
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=fingerprint:"):
            head, hexes = line.split(" ", 1)
            first = "00" if hexes[:2] != "00" else "11"
            line = f"{head} {first}{hexes[2:]}"
        out.append(line)
    return "\r\n".join(out)


if __name__ == "__main__":
    harness.main(sandbox=True, network=True)
