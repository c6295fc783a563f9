"""The WebRTC transport's readers and the data-channel stream through `vantorel-dev
webrtc`, on the in-memory stack; expectations are computed here independently."""
import base64
import hashlib
import json
import unittest

from harness import binary, main, run

DEV = binary("vantorel-dev")


def dev(*args, stdin=b"", log="off"):
    status, out, err = run([DEV, "webrtc", *args], stdin, env={"VANTOREL_LOG": log})
    return status, out.decode(), err.decode()


def endpoint_of(members):
    text = json.dumps(members, separators=(",", ":"), ensure_ascii=False)
    return "webrtc://" + base64.b64encode(text.encode()).decode()


def pattern(n, seed):
    return bytes((i + seed) % 251 for i in range(n))


def message_line(data):
    return "message %d %s" % (len(data), hashlib.sha256(data).hexdigest())


SDP = b"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\ns=-\r\na=end-of-candidates\r\nt=0 0"


class Endpoint(unittest.TestCase):
    def test_encode_and_decode(self):
        want_sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        status, out, _ = dev("endpoint-encode", "offer", stdin=SDP)
        self.assertEqual(status, 0)
        self.assertEqual(out, endpoint_of({"ice_policy": "all", "sdp": want_sdp, "type": "offer"}) + "\n")
        status, lf, _ = dev("endpoint-encode", "offer", stdin=SDP.replace(b"\r\n", b"\n"))
        self.assertEqual(lf, out)
        status, relay, _ = dev("endpoint-encode", "answer", "relay-only", stdin=SDP)
        self.assertEqual(relay, endpoint_of({"sdp": want_sdp, "type": "answer"}) + "\n")
        status, decoded, _ = dev("endpoint-decode", relay.strip())
        self.assertEqual((status, decoded), (0, json.dumps({"sdp": want_sdp, "type": "answer"}, separators=(",", ":")) + "\n"))

    def test_decode_errors(self):
        good = next(e for e in (endpoint_of({"sdp": "v=0" + "1" * k + "\r\n", "type": "offer"}) for k in range(3))
                    if e.endswith("="))
        cases = [
            ("WEBRTC://" + good[9:], "Invalid WebRTC endpoint format"),
            (good.rstrip("="), "Failed to decode Base64 SDP"),
            ("webrtc://" + base64.b64encode(b"\xff\xfe").decode(), "Failed to convert decoded bytes to UTF-8"),
        ]
        for text, error in cases:
            with self.subTest(error):
                status, out, err = dev("endpoint-decode", text, log="trace")
                self.assertEqual((status, out), (1, "error: %s\n" % error))
                self.assertNotIn(error, err)  # not logged


class IceServers(unittest.TestCase):
    BUILTIN_PORTS = [3478, 19302, 3478, 443]

    def lines(self, text):
        status, out, err = dev("ice-servers", text, log="warn")
        self.assertEqual(status, 0)
        return [json.loads(line) for line in out.splitlines()], err

    def test_builtin_entry_and_order(self):
        servers, _ = self.lines("")
        self.assertEqual(len(servers), 1)
        self.assertEqual([int(u.rsplit(":", 1)[1]) for u in servers[0]["urls"]], self.BUILTIN_PORTS)
        servers, _ = self.lines("turn://u:p%40x@relay:5349,turns://v:w@[2001:db8:0::1]")
        self.assertEqual(len(servers[0]["urls"]), 4)
        self.assertEqual(servers[1:], [
            {"urls": ["turn:relay:5349"], "username": "u", "credential": "p@x"},
            {"urls": ["turns:[2001:db8::1]:3478"], "username": "v", "credential": "w"},
        ])
        servers, _ = self.lines("stun:stun.example:+19302")
        self.assertEqual(servers, [{"urls": ["stun:stun.example:19302"], "username": "", "credential": ""}])

    def test_warnings_hide_credentials(self):
        _, err = self.lines("turn:alice:s3cret@relay:3478,turn:relay,stun:host:")
        self.assertIn("Ignoring ICE server ***@relay:3478: bracket IPv6 literals as [addr]:port", err)
        self.assertIn("Ignoring TURN server without credentials: turn:relay:3478 (use turn://user:pass@host:port)", err)
        self.assertIn("Ignoring ICE server host:: invalid port", err)
        self.assertNotIn("s3cret", err)
        self.assertNotIn("alice", err)


class Fingerprint(unittest.TestCase):
    def test_answers(self):
        cases = [
            (b"v=0\r\na=fingerprint:sha-256 AB:CD\r\n", 0, "sha-256 AB:CD\n"),
            (b"v=0\nm=audio 9 x\na=fingerprint:sha-256 01\n", 1, "error: SDP fingerprint attribute not found\n"),
            (b"v=0\n\nnot sdp\n", 1, "error: invalid SDP line 3\n"),
        ]
        for sdp, status, out in cases:
            with self.subTest(out):
                self.assertEqual(dev("fingerprint", stdin=sdp)[:2], (status, out))


class Stream(unittest.TestCase):
    def test_fragments(self):
        cases = [(0, ["0 1"]), (60000, ["0 60001"]), (60001, ["1 60001", "0 2"]),
                 (120001, ["1 60001", "1 60001", "0 2"])]
        for n, frags in cases:
            with self.subTest(n=n):
                status, out, _ = dev("fragments", str(n), "9")
                self.assertEqual(status, 0)
                self.assertEqual(out.splitlines(), ["fragment " + f for f in frags] + [message_line(pattern(n, 9))])

    def test_reassembly(self):
        big = "00" + "ab" * 65536
        cases = [
            ([], "", ["end", "closed", "bytes_received 0"]),
            (["0061", "016263", "0064", "00", ""], "", [message_line(b"a"), message_line(b"bcd"), message_line(b""),
                                                        "end", "closed", "bytes_received 8"]),
            (["01aa", "01"], "", ["error (invalid-data): WebRTC FRAG_MORE fragment carries no payload", "closed",
                                  "bytes_received 3"]),
            (["02"], "", ["error (invalid-data): WebRTC fragment header 2 is neither FRAG_END nor FRAG_MORE",
                          "closed", "bytes_received 1"]),
            ([big], "", ["error (other): data channel read error: message of 65537 bytes exceeds the read size 65536",
                         "closed", "bytes_received 0"]),
            (["01" + "11" * 60, "00" + "11" * 40], "100", [message_line(b"\x11" * 100), "end", "closed",
                                                          "bytes_received 102"]),
            (["01" + "11" * 60, "00" + "11" * 41], "100",
             ["error (invalid-data): WebRTC reassembled message exceeded maximum frame size", "closed",
              "bytes_received 103"]),
        ]
        for lines, limit, want in cases:
            with self.subTest(want[0]):
                args = ["--max-frame", limit] if limit else []
                stdin = "".join(line + "\n" for line in lines).encode()
                status, out, _ = dev("reassemble", *args, stdin=stdin)
                self.assertEqual((status, out.splitlines()), (0, want))


class Runtime(unittest.TestCase):
    def test_threads_and_failed_build(self):
        self.assertEqual(dev("runtime")[:2], (0, "runtime threads=2\nruntime threads=2\n"))
        status, out, err = dev("runtime", "--fail", "no threads", log="error")
        self.assertEqual((status, out), (0, "runtime none\nerror: WebRTC I/O runtime unavailable\n" * 2))
        self.assertEqual(err.count("failed to build the WebRTC I/O runtime: no threads"), 1)


if __name__ == "__main__":
    main()
