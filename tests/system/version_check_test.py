"""The software-version check (`vantorel-dev version-check`) against a fake version
service over TLS in the private network namespace: a newer release sets the update
URL and a later check in the same process clears it, the request body, error
statuses and strict replies, and the TLS fall-back to the system service counted at
the server, and the configured SOCKS5 proxy. The environment's proxy variables point
at a dead address throughout."""
import json
import os

from harness import main
from http_support import HttpSandboxTest
import microsocks_peer


class VersionCheck(HttpSandboxTest):
    def setUp(self):
        super().setUp()
        constants = dict(line.split(" ", 1) for line in self.dev("update-constants")[0].splitlines())
        self.code_host = constants["code-host"]

    def release(self, tag):
        return f"https://{self.code_host}/vantorel/vantorel/releases/tag/{tag}"

    def service(self, leaf="san", tag="v1.5.4", **kwargs):
        api = self.api(leaf, **kwargs)
        api.body = json.dumps({"url": self.release(tag), "note": 1}).encode()
        return api

    def test_newer_release_sets_the_url_and_a_later_check_clears_it(self):
        newer = self.service(tag="v1.5.4")
        same = self.service(tag="v1.5.3")
        failing = self.service()
        failing.status = 503
        out, _ = self.dev("version-check", "--url", newer.url("/version/latest"),
                          "--url", same.url("/version/latest"),
                          "--url", newer.url("/version/latest"),
                          "--url", failing.url("/version/latest"))
        self.assertEqual(out.splitlines(), [
            f"update {self.release('v1.5.4')}",
            "no update",
            f"update {self.release('v1.5.4')}",
            "error: Software update check failed with HTTP status: 503 Service Unavailable",
        ])
        self.assertEqual((newer.connections, newer.requests), (2, 2))
        method, path, headers, body = newer.seen[0]
        self.assertEqual((method, path, headers["Content-Type"]), ("POST", "/version/latest", "application/json"))
        # Compact, in field order; the same device_id for every check of the process.
        fields = json.loads(body)
        self.assertEqual(list(fields), ["os", "os_version", "arch", "device_id", "typ"])
        self.assertEqual(body, json.dumps(fields, separators=(",", ":")).encode())
        self.assertEqual((fields["os"], fields["arch"], fields["typ"]), ("macos", "aarch64", "vantorel-client"))
        self.assertTrue(fields["device_id"] and all(0 <= b <= 255 for b in fields["device_id"]))
        self.assertEqual(newer.seen[1][3], body)
        self.assertEqual(json.loads(same.seen[0][3]), fields)

    def test_replies_are_read_strictly(self):
        url = json.dumps(self.release("v1.5.4"))
        cases = [
            (f' \n{{"url":{url}}}\n ', f"update {self.release('v1.5.4')}"),
            (f'[{url}]', f"update {self.release('v1.5.4')}"),
            (f'{{"url":{url}}} {{}}', "error: "),
            (f'{{"url":{url}}}x', "error: "),
            ('{"url":null}', "error: invalid type: null, expected a string"),
            ('{}', "error: missing field `url`"),
            (f'{{"url":{url},"url":{url}}}', "error: duplicate field `url`"),
            ('{"url":"https://elsewhere.test/vantorel/vantorel/releases/tag/v9.9.9"}',
             "error: Update URL is not a GitHub HTTPS release URL: "
             "https://elsewhere.test/vantorel/vantorel/releases/tag/v9.9.9"),
        ]
        api = self.service()
        for body, expected in cases:
            with self.subTest(body=body):
                api.body = body.encode()
                out, _ = self.dev("version-check", "--url", api.url("/version/latest"))
                self.assertTrue(out.startswith(expected), out)

    def test_common_name_only_leaf_falls_back_once_to_the_system_service(self):
        # The insecure option plays no part: verification stays on.
        self.forced["allow-insecure-tls-fallback"] = "Y"
        api = self.service("cn", sans=None)
        url = api.url("/version/latest", host="localhost")
        out, err = self.dev("version-check", "--url", url, "--url", url)
        self.assertEqual(out.splitlines(), [f"update {self.release('v1.5.4')}"] * 2)
        # Library refused, system service accepted; the second check uses it directly.
        self.assertEqual((api.connections, api.requests), (3, 2))
        self.assertNotIn("try again", err)  # the retry writes no log line

        refused = self.service("self", self_signed=True)
        out, _ = self.dev("version-check", "--url", refused.url("/version/latest"))
        self.assertTrue(out.startswith("error: transport error for "), out)
        self.assertEqual((refused.connections, refused.requests), (2, 0))

    def test_the_configured_proxy_carries_the_check(self):
        api = self.service()
        port = microsocks_peer.start(self, user="u", password="p")
        self.forced.update({"proxy-url": f"127.0.0.1:{port}", "proxy-username": "u", "proxy-password": "p"})
        out, _ = self.dev("version-check", "--url", api.url("/version/latest"))
        self.assertEqual(out, f"update {self.release('v1.5.4')}")
        self.forced["proxy-password"] = "wrong"
        out, _ = self.dev("version-check", "--url", api.url("/version/latest"))
        self.assertTrue(out.startswith("error: transport error for "), out)
        self.assertEqual((api.connections, api.requests), (1, 1))

    def test_without_a_product_version_the_body_carries_an_empty_one(self):
        os.rename("/etc/os-release", "/etc/os-release.away")
        self.addCleanup(os.rename, "/etc/os-release.away", "/etc/os-release")
        api = self.service()
        out, _ = self.dev("version-check", "--url", api.url("/version/latest"))
        self.assertEqual(out, f"update {self.release('v1.5.4')}")
        self.assertEqual(json.loads(api.seen[0][3])["os_version"], "")

    def test_built_in_address_is_https_on_the_version_path(self):
        line = self.dev("update-constants")[0].splitlines()[-1]
        self.assertRegex(line, r"^version-url https://[^/?#]+/version/latest$")


if __name__ == "__main__":
    main(sandbox=True, network=True)
