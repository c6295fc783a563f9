"""WebRTC between `vantorel-dev net` and an aiortc peer (an independent stack) in a
network namespace of its own: each side offering, every size both ways, and the
time a 1-byte message and 1 MiB take, printed beside each other."""
import time

import harness
import webrtc_support as ws


class WithAiortc(harness.SandboxTest):
    def setUp(self):
        super().setUp()
        ws.loopback_addresses()

    def pair(self, ours_offers):
        ours = ws.NetSession(self, log="debug")
        theirs = ws.NetSession(self, argv=ws.AIORTC_PEER)
        offerer, answerer = (ours, theirs) if ours_offers else (theirs, ours)
        offer, answer = ws.connect_pair(self, offerer, answerer, settle=0.5)
        self.assertEqual(offer["key"], answer["key"])
        for s in (ours, theirs):
            self.assertTrue(ws.wait_state(s, "Connected", timeout=30).startswith("state Connected"),
                            ours.log()[-3000:])
        return ours, theirs

    def test_each_side_offering_carries_every_size(self):
        for ours_offers in (True, False):
            with self.subTest(ours_offers=ours_offers):
                ours, theirs = self.pair(ours_offers)
                ws.carry_all_sizes(self, ours, theirs)
                start = time.monotonic()
                for _ in range(20):
                    ours.ask("send-pattern 1 1")
                    theirs.ask("next-sha")
                rtt = (time.monotonic() - start) / 20
                start = time.monotonic()
                ours.ask(f"send-pattern {1 << 20} 1", timeout=60)
                theirs.ask("next-sha", timeout=60)
                mib = time.monotonic() - start
                print(f"\naiortc ({'we offer' if ours_offers else 'it offers'}): a 1-byte message sent and read "
                      f"{rtt * 1000:.1f} ms (drivers included), 1 MiB one way {1 / mib:.1f} MiB/s")
                ours.send("drop")
                self.assertTrue(harness.wait_for(lambda: ours.udp_sockets() == 0, timeout=10))
                self.assertEqual(theirs.ask("next-sha", timeout=30), "end")


if __name__ == "__main__":
    harness.main(sandbox=True, network=True)
