"""API requests with the fall-back through the rendezvous server (line command
"api-post" of `vantorel-dev net`) and the switch-grant registration
(`vantorel-dev switch-grant`), against a fake API server and a fake rendezvous
server (python3-nacl) that answers HttpProxyRequests over the secured connection, in
the private network namespace. Attempts are counted at both servers. The
environment's proxy variables point at a dead address throughout."""
import base64
import hashlib
import json
import tempfile
import time

import nacl.signing

from fake_api_peer import start_fake_api
from fake_rendezvous import FakeRendezvous, HttpProxyAnswers
from harness import free_port, main
from http_support import HttpSandboxTest
import rendezvous_proto

FALLBACK = "trying TCP proxy fallback"


def b64_sha256(data):
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


class WithRendezvousMessages(HttpSandboxTest):
    """The rendezvous messages' Python classes, generated once per test class."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pb = rendezvous_proto.load(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class ApiRequests(WithRendezvousMessages):
    def setUp(self):
        super().setUp()
        self.direct = start_fake_api(self)
        self.direct.status, self.direct.body = 502, b"bad gateway"
        self.forced["api-server"] = f"http://127.0.0.1:{self.direct.port}"

    def rendezvous(self, *replies, version=1):
        answers = HttpProxyAnswers(self.pb, replies)
        server = FakeRendezvous(self, self.pb, version, answer=answers)
        self.forced.update({"custom-rendezvous-server": f"127.0.0.1:{server.port}", "key": server.key_text})
        return server, answers

    def post(self, path, body="{}", header=None):
        lines = ([f"header {header}"] if header else []) + [f"api-post {self.direct.url(path)} {body}"]
        out, err = self.net(*lines)
        return out[-1], err

    def test_5xx_goes_through_the_secured_rendezvous_connection(self):
        server, answers = self.rendezvous((200, b'{"via":"rendezvous"}', ""))
        out, err = self.post("/api/x?q=1", '{"a": 1}')
        self.assertEqual(out, 'body {"via":"rendezvous"}', err)
        self.assertEqual((self.direct.requests, server.sessions, len(server.replies)), (1, 1, 1))
        self.assertEqual(server.errors, [])
        request = answers.requests[0]
        self.assertEqual((request.method, request.url, request.body), ("POST", "/api/x?q=1", b'{"a": 1}'))
        self.assertEqual([(h.name, h.value) for h in request.headers], [("Content-Type", "application/json")])
        self.assertIn(f"HTTP POST to http://127.0.0.1:{self.direct.port}/api/x failed or 5xx (result: Ok(502)), "
                      f"{FALLBACK}", err)

    def test_a_content_type_header_replaces_the_default(self):
        server, answers = self.rendezvous((200, b"ok", ""))
        out, _ = self.post("/api/x", header="content-TYPE: text/plain")
        self.assertEqual(out, "body ok")
        self.assertEqual([(h.name, h.value) for h in answers.requests[0].headers], [("content-TYPE", "text/plain")])

    def test_failed_fallbacks_give_the_direct_outcome(self):
        cases = [
            ([(200, b"", "upstream down")], "TCP proxy error: upstream down"),
            ([], "TCP proxy connection closed without response"),
            (["other"], "Unexpected response from TCP proxy"),
        ]
        for replies, error in cases:
            with self.subTest(error=error):
                server, _ = self.rendezvous(*replies)
                out, err = self.post("/api/x")
                self.assertEqual(out, "body bad gateway")
                self.assertIn(f"TCP proxy fallback also failed: {error}", err)
                self.assertEqual(server.sessions, 1)

        # A server whose key is not the configured one fails the handshake: nothing is sent.
        server, answers = self.rendezvous((200, b"ok", ""))
        self.forced["key"] = FakeRendezvous(self, self.pb, 1).key_text
        out, err = self.post("/api/x")
        self.assertEqual(out, "body bad gateway")
        self.assertIn("TCP proxy fallback also failed: Signature mismatch in key exchange", err)
        self.assertEqual(answers.requests, [])

        # Nothing listening at the rendezvous address.
        self.forced["custom-rendezvous-server"] = f"127.0.0.1:{free_port()}"
        out, err = self.post("/api/x")
        self.assertEqual(out, "body bad gateway")
        self.assertIn("TCP proxy fallback also failed: ", err)

    def test_a_silent_server_is_left_at_the_exchange_bound(self):
        # The handshake completes, then no answer ever comes: the exchange's 36 s
        # reach the read that waits for it.
        self.builtin["use-raw-tcp-for-api"] = "Y"
        server, answers = self.rendezvous("silent")
        start = time.monotonic()
        out, err = self.post("/api/x")
        took = time.monotonic() - start
        self.assertEqual(out, "error: deadline has elapsed", err)
        self.assertGreaterEqual(took, 35)
        self.assertLess(took, 50)
        self.assertEqual((server.sessions, len(answers.requests)), (1, 1))

    def test_when_no_fallback_is_tried(self):
        server, _ = self.rendezvous((200, b"ok", ""))
        self.direct.status, self.direct.body = 404, b"nope"
        self.assertEqual(self.post("/api/x")[0], "body nope")
        self.direct.status, self.direct.body = 502, b"bad gateway"
        # Another host than the API server's.
        out, err = self.net(f"api-post {self.direct.url('/api/x', host='localhost')} {{}}")
        self.assertEqual(out[-1], "body bad gateway")
        self.assertNotIn(FALLBACK, err)
        self.forced["allow-websocket"] = "Y"
        out, err = self.post("/api/x")
        self.assertEqual(out, "body bad gateway")
        self.assertNotIn(FALLBACK, err)
        self.assertEqual((self.direct.requests, server.sessions), (3, 0))

    def test_raw_tcp_mode_sends_nothing_directly(self):
        self.builtin["use-raw-tcp-for-api"] = "Y"
        server, answers = self.rendezvous((503, b"proxied", ""))
        out, err = self.post("/api/x")
        self.assertEqual(out, "body proxied")  # the proxied status is not used
        self.assertEqual((self.direct.connections, server.sessions, len(answers.requests)), (0, 1, 1))
        self.assertNotIn(FALLBACK, err)
        # With "allow-websocket" the request goes out directly.
        self.forced["allow-websocket"] = "Y"
        self.assertEqual(self.post("/api/x")[0], "body bad gateway")
        self.assertEqual((self.direct.requests, server.sessions), (1, 1))


class SwitchGrants(WithRendezvousMessages):
    def setUp(self):
        super().setUp()
        self.direct = start_fake_api(self)
        self.forced["api-server"] = f"http://127.0.0.1:{self.direct.port}"

    def grant(self, code="c0de", now="1700000000"):
        out, err = self.dev("switch-grant", code, "--now", now)
        _, device_id, public_key = out.splitlines()[0].split(" ")
        return device_id, base64.b64decode(public_key), err

    def check_request(self, request_body, device_id, public_key, code, timestamp):
        body = json.loads(request_body)
        self.assertEqual(list(body), ["id", "signature", "switch_code_verifier", "timestamp"])
        self.assertEqual(request_body, json.dumps(body, separators=(",", ":")).encode())
        verifier = b64_sha256(b"switch-grant-verifier\0" + b64_sha256(code.encode()).encode())
        self.assertEqual((body["id"], body["switch_code_verifier"], body["timestamp"]),
                         (device_id, verifier, timestamp))
        message = b"\0".join([b"switch-grant", device_id.encode(), verifier.encode(), timestamp.encode()])
        nacl.signing.VerifyKey(public_key).verify(message, base64.b64decode(body["signature"]))
        return body["signature"]

    def test_grant_travels_through_the_rendezvous_server_and_retries_with_its_time(self):
        self.direct.status, self.direct.body = 502, b"bad gateway"
        answers = HttpProxyAnswers(self.pb, [(200, b'{"accepted":false,"server_time":-5}', ""),
                                             (200, b'{"accepted":false,"server_time":7}', "")])
        server = FakeRendezvous(self, self.pb, 1, answer=answers)
        self.forced.update({"custom-rendezvous-server": f"127.0.0.1:{server.port}", "key": server.key_text})
        device_id, public_key, err = self.grant()
        # Each attempt: one direct request, then one secured exchange.
        self.assertEqual((self.direct.requests, server.sessions, len(server.replies)), (2, 2, 2))
        self.assertEqual([r.url for r in answers.requests], ["/api/switch-grant"] * 2)
        first = self.check_request(answers.requests[0].body, device_id, public_key, "c0de", "1700000000")
        second = self.check_request(answers.requests[1].body, device_id, public_key, "c0de", "-5")
        self.assertNotEqual(first, second)
        self.assertIn("Switch grant timestamp rejected, retrying with server time", err)
        self.assertIn("Failed to register switch grant after retrying with server time", err)

    def test_replies_and_their_outcomes(self):
        cases = [
            (b'{"accepted":true}', None, 1),
            (b"not json", "Failed to register switch grant: invalid response: ", 1),
            (b'{"accepted":"yes"}', "Failed to register switch grant: missing accepted response", 1),
            (b"[true]", "Failed to register switch grant: missing accepted response", 1),
            (b'{"accepted":false}', "Failed to register switch grant: rejected by server", 1),
            (b'{"accepted":false,"server_time":1.5}', "Failed to register switch grant: rejected by server", 1),
            (b'{"accepted":false,"server_time":9223372036854775808}',
             "Failed to register switch grant: rejected by server", 1),
            (b'{"accepted":true,"accepted":"x"}', "Failed to register switch grant: missing accepted response", 1),
            (b'{"accepted":false,"server_time":9}', "after retrying with server time", 2),
        ]
        for body, line, requests in cases:
            with self.subTest(body=body):
                before = self.direct.requests
                self.direct.body = body
                device_id, public_key, err = self.grant()
                self.assertEqual(self.direct.requests - before, requests)
                self.check_request(self.direct.seen[before][3], device_id, public_key, "c0de", "1700000000")
                if line is None:
                    self.assertNotIn("switch grant", err.lower())
                else:
                    self.assertIn(line, err)
        self.assertEqual(self.direct.seen[-1][1], "/api/switch-grant")
        self.check_request(self.direct.seen[-1][3], device_id, public_key, "c0de", "9")

    def test_an_oversized_reply_fails_the_grant_on_both_roads(self):
        oversized = b'{"accepted":true,"pad":"' + b"x" * (2 << 20) + b'"}'
        self.direct.body = oversized
        answers = HttpProxyAnswers(self.pb, [(200, oversized, "")])
        server = FakeRendezvous(self, self.pb, 1, answer=answers)
        self.forced.update({"custom-rendezvous-server": f"127.0.0.1:{server.port}", "key": server.key_text})
        _, _, err = self.grant()
        self.assertEqual((self.direct.requests, len(answers.requests)), (1, 1))
        self.assertIn("TCP proxy fallback also failed: the TCP proxy response body is larger than 1048576 bytes", err)
        self.assertIn(f"Failed to register switch grant: body error for {self.direct.url('/api/switch-grant')}: "
                      "the response body is larger than 1048576 bytes", err)

    def test_nothing_is_sent_without_a_private_api_server(self):
        for api in ("", "https://api.vantorel.net"):
            with self.subTest(api=api):
                self.forced["api-server"] = api
                _, _, err = self.grant()
                self.assertNotIn("switch grant", err.lower())
        self.assertEqual(self.direct.connections, 0)


if __name__ == "__main__":
    main(sandbox=True, network=True)
