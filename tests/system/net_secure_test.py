"""The secured rendezvous handshake of `vantorel-dev net` against a fake rendezvous
server (python3-nacl), in a network namespace of the test's own (loopback only):
both key-exchange versions, then an envelope that travels sealed both ways; and the
refusals of a wrong signature, of a key text that is not the server's and of each
wrong first frame (a misbehaving server), each with its own text."""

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

    def test_each_wrong_first_frame_has_its_text(self):
        invalid = "Handshake failed: invalid key exchange message"
        mismatch = "Key exchange version or public key does not match its signature"
        for mode, text in (("close", invalid), ("other", invalid), ("no-keys", invalid),
                           ("two-keys", invalid),
                           ("short-key", "Wrong their public length in key exchange"),
                           ("top-bit", "Missing or invalid signed key exchange parameters"),
                           ("label-only", mismatch), ("version-up", mismatch),
                           ("silence", "deadline has elapsed")):
            with self.subTest(mode=mode):
                server = fake_rendezvous.MisbehavingRendezvous(self, self.pb, mode)
                lines, err = net([f"connect-tcp 127.0.0.1:{server.port} 5000", f"secure {server.key_text}"])
                self.assertEqual(lines[1:], [f"error: {text}"], err)


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
