"""The HTTP clients (line commands "http-post", "http-strict" of `vantorel-dev net`) against a fake API
server in the private network namespace: the TLS fall-backs counted at the server,
the common-name-only leaf that only the system TLS service accepts, the configured
HTTP and SOCKS5 proxies, a proxy setting that cannot be applied, and the strict
client's https rule. The environment's proxy variables point at a dead address
throughout: a request that used them would fail. Also `api-url` and `whoami`."""
import os
import pwd

from harness import as_user, main, run, wait_for
from http_support import DEV, HttpSandboxTest
from https_proxy_peer import start_https_proxy
import microsocks_peer
import tinyproxy_peer


class HttpClients(HttpSandboxTest):
    def post(self, url, body="{}"):
        lines, err = self.net(f"http-post {url} {body}")
        return lines[-1], err

    def test_post_with_a_trusted_leaf_is_one_connection_each(self):
        api = self.api()
        post = f'http-post {api.url("/api/x")} {{"a": 1}}'
        lines, _ = self.net("header X-Key: v", post, "header", post)
        self.assertEqual(lines, ["ok", 'status 200 {"ok":true}', "ok", 'status 200 {"ok":true}'])
        self.assertEqual((api.connections, api.requests), (2, 2))
        method, path, headers, body = api.seen[0]
        self.assertEqual((method, path, body), ("POST", "/api/x", b'{"a": 1}'))
        self.assertEqual((headers["Content-Type"], headers["X-Key"]), ("application/json", "v"))
        self.assertNotIn("X-Key", api.seen[1][2])  # "header" alone cleared it

    def test_common_name_only_leaf_falls_back_to_the_system_service(self):
        api = self.api("cn", sans=None)
        out, err = self.post(api.url("/api/x", host="localhost"))
        self.assertEqual(out, 'status 200 {"ok":true}')
        self.assertEqual((api.connections, api.requests), (2, 1))
        self.assertIn("try again with the system TLS service", err)
        self.assertNotIn("danger accept invalid cert", err)

    def test_a_settled_choice_is_used_directly_by_later_posts(self):
        api = self.api("cn", sans=None)
        url = api.url("/api/x", host="localhost")
        lines, err = self.net(f"http-post {url} {{}}", f"http-post {url} {{}}", f"tls-cache {url}")
        self.assertEqual(lines, ['status 200 {"ok":true}'] * 2 + ["NativeTls false"], err)
        # Library refused, system service accepted; then the system service at once.
        self.assertEqual((api.connections, api.requests), (3, 2))
        self.assertEqual(err.count("try again with the system TLS service"), 1)

    def test_untrusted_leaf_without_the_insecure_option_fails_after_two_attempts(self):
        api = self.api("self", self_signed=True)
        out, _ = self.post(api.url("/api/x"))
        self.assertTrue(out.startswith(f"error: transport error for {api.url('/api/x')}: "), out)
        self.assertEqual((api.connections, api.requests), (2, 0))

    def test_untrusted_leaf_with_the_insecure_option_is_accepted_on_the_second_attempt(self):
        self.forced["allow-insecure-tls-fallback"] = "Y"
        api = self.api("self", self_signed=True)
        out, err = self.post(api.url("/api/x"))
        self.assertEqual(out, 'status 200 {"ok":true}')
        self.assertEqual((api.connections, api.requests), (2, 1))
        self.assertIn("try again, danger accept invalid cert", err)

    def test_http_and_socks5_proxies(self):
        api = self.api()
        tiny_port, tiny_log = tinyproxy_peer.start_with_log(self)
        self.forced["proxy-url"] = f"http://127.0.0.1:{tiny_port}"
        self.assertEqual(self.post(api.url("/api/x"))[0], 'status 200 {"ok":true}')
        # tinyproxy may write its log line after the tunnel has closed.
        self.assertTrue(wait_for(lambda: f"127.0.0.1:{api.port}" in tiny_log(), timeout=10), tiny_log())

        socks_port = microsocks_peer.start(self, user="u", password="p")
        self.forced.update({"proxy-url": f"127.0.0.1:{socks_port}", "proxy-username": "u",
                            "proxy-password": "p"})
        self.assertEqual(self.post(api.url("/api/x"))[0], 'status 200 {"ok":true}')
        self.forced["proxy-password"] = "wrong"
        out, _ = self.post(api.url("/api/x"))
        self.assertTrue(out.startswith("error: transport error"), out)
        self.assertEqual(api.requests, 2)

    def test_https_proxy_leg_gets_the_same_tls_choice(self):
        api = self.api()
        proxy = start_https_proxy(self, *self.ca.leaf("proxy"))
        self.forced["proxy-url"] = f"https://localhost:{proxy.port}"
        self.assertEqual(self.post(api.url("/api/x"))[0], 'status 200 {"ok":true}')
        self.assertEqual((proxy.connections, proxy.targets), (1, [f"127.0.0.1:{api.port}"]))

        # The proxy's common-name-only leaf fails the built-in library on the proxy's
        # leg; the system service accepts it.
        cn_proxy = start_https_proxy(self, *self.ca.leaf("cn-proxy", sans=None))
        self.forced["proxy-url"] = f"https://localhost:{cn_proxy.port}"
        out, err = self.post(api.url("/api/y"))
        self.assertEqual(out, 'status 200 {"ok":true}')
        self.assertEqual((cn_proxy.connections, len(cn_proxy.targets)), (2, 1))
        self.assertIn("try again with the system TLS service", err)
        self.assertEqual(api.requests, 2)

    def test_a_refused_proxy_certificate_never_turns_verification_off_for_the_origin(self):
        self.forced["allow-insecure-tls-fallback"] = "Y"
        api = self.api()
        proxy = start_https_proxy(self, *self.ca.leaf("self-proxy", self_signed=True))
        self.forced["proxy-url"] = f"https://localhost:{proxy.port}"
        url = api.url("/api/x")
        lines, err = self.net(f"http-post {url} {{}}", f"tls-cache {url}")
        self.assertTrue(lines[0].startswith(f"error: transport error for {url}: "), lines)
        self.assertNotIn("danger accept invalid cert", err)
        self.assertEqual(lines[1].split()[1], "none")  # nothing recorded for the origin
        self.assertEqual((proxy.connections, proxy.targets, api.connections), (2, [], 0))

    def test_a_proxy_that_cannot_be_applied_fails_the_request(self):
        api = self.api()
        self.forced["proxy-url"] = "ftp://user:secret@127.0.0.1:21"
        out, err = self.post(api.url("/api/x"))
        self.assertEqual(out, f"error: builder error for {api.url('/api/x')}: "
                              "Failed to configure proxy: The url is error: ftp")
        self.assertIn("Failed to configure proxy: The url is error: ftp", err)
        self.assertNotIn("secret", err + out)
        self.assertEqual(api.connections, 0)

    def test_strict_client(self):
        api = self.api("cn", sans=None)
        url = api.url("/meta", host="localhost")
        self.assertEqual(self.net(f"http-strict {url}")[0][0], "status 200")
        # Probes: library refused, system service accepted; then the GET.
        self.assertEqual((api.connections, api.requests), (3, 2))
        self.assertEqual(self.net("http-strict http://localhost/x")[0][0],
                         "error: Strict HTTP client requires HTTPS: http://localhost/x")

    def test_api_url_and_whoami(self):
        cases = [
            # The tool runs under an edition's name, which has no API server by default.
            (("", "host:21116"), ""),
            (("", "host:21116", "--app-name", "Custom"), "http://host:21114"),
            (("", "cafe:8080", "--app-name", "Custom"), "http://cafe:8078"),
            (("", "fe80::1", "--app-name", "Custom"), "http://[fe80::1]:21114"),
            (("https://api.test:21114/", ""), "https://api.test"),
            (("", "host", "--app-name", "q8Molk"), ""),
            (("", "host", "--app-name", "Custom"), "http://host:21114"),
        ]
        for args, url in cases:
            with self.subTest(args=args):
                self.assertEqual(self.dev("api-url", *args)[0], url)
        name = pwd.getpwuid(os.geteuid()).pw_name
        self.assertEqual(self.dev("whoami")[0], f"user {name} custom true")

    def test_whoami_without_a_usable_user_entry(self):
        # The sandbox's own copy of the user database.
        with open("/etc/passwd", "ab") as f:
            f.write(b":x:54322:54322::/:/bin/sh\n\xe9t\xe9:x:54323:54323::/:/bin/sh\n")
        for uid in (54321, 54322, 54323):  # no entry, an empty name, a name that is not UTF-8
            with self.subTest(uid=uid):
                status, out, err = run(as_user(uid) + [DEV, "whoami"])
                self.assertEqual((status, out.decode().strip()), (0, "user Unknown custom true"), err)


if __name__ == "__main__":
    main(sandbox=True, network=True)
