"""The secured rendezvous handshake of `vantorel-dev net` against a fake rendezvous
server (python3-nacl), in a network namespace of the test's own (loopback only):
both key-exchange versions, then an envelope that travels sealed both ways; and the
refusals of a wrong signature and of a key text that is not the server's."""

import fake_rendezvous
import rendezvous_proto
from harness import SandboxTest, main
from net_support import net

ENVELOPE = '{"blob_message":{"blob_1":"00ff10"}}'


class SecuredHandshake(rendezvous_proto.WithProto, SandboxTest):
    def exchange(self, server, secure_line):
        return net([f"connect-tcp 127.0.0.1:{server.port} 5000", secure_line,
                    f"send-envelope {ENVELOPE}", "next-envelope 5000"])

    def test_both_versions_carry_sealed_envelopes(self):
        for version, signed in ((0, False), (1, True), (2, False)):
            with self.subTest(version=version):
                server = fake_rendezvous.FakeRendezvous(self, self.pb, version, signed)
                lines, err = self.exchange(server, f"secure {server.key_text} log")
                self.assertEqual(lines[1:], ["secured", "sent", ENVELOPE], err)
                self.assertIn("Connection secured", err)
                self.assertEqual(server.errors, [])
                reply = server.replies[0]
                self.assertEqual([len(k) for k in reply.keys], [32, 48])
                self.assertEqual(reply.version, 0 if version == 0 else 1)
                self.assertEqual(reply.signed_params, b"")

    def test_refusals(self):
        server = fake_rendezvous.FakeRendezvous(self, self.pb, 1)
        other = fake_rendezvous.FakeRendezvous(self, self.pb, 1)
        lines, err = net([f"connect-tcp 127.0.0.1:{server.port} 5000", f"secure {other.key_text}"])
        self.assertEqual(lines[1:], ["error: Signature mismatch in key exchange"], err)
        lines, err = net([f"connect-tcp 127.0.0.1:{server.port} 5000", "secure AAAA"])
        self.assertEqual(lines[1:], ["error: Handshake failed: invalid public key from rendezvous server"],
                         err)
        self.assertEqual(server.replies, [])


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
