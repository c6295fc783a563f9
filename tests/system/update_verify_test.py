"""The update checks of `vantorel-dev` without the network: release URLs, signed update
metadata (signed here by python3-cryptography and by the openssl command with the
test tree's update key, the key of the seed 00 01 .. 1f), the download allow-list and
the SHA-256 of a file."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from harness import binary, main, run

DEV = binary("vantorel-dev")
OPENSSL = "/usr/bin/openssl"
LABEL = b"Vantorel update metadata v1\n"
KEY_ID = "2026-ed25519-main"
TEST_KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def dev(*args):
    status, out, err = run([DEV, *args])
    return status, out.decode(), err.decode()


class Constants(unittest.TestCase):
    def test_constants_of_the_test_tree(self):
        status, out, _ = dev("update-constants")
        self.assertEqual(status, 0)
        lines = out.splitlines()
        self.assertEqual(len(lines), 5)
        host = lines[0].split(" ", 1)[1]
        self.assertRegex(lines.pop(), r"^version-url https://[^/?#]+/version/latest$")
        self.assertEqual(lines, [
            f"code-host {host}",
            f"release-prefix https://{host}/vantorel/vantorel/releases/download/",
            f"key-id {KEY_ID}",
            f"public-key {raw_public(TEST_KEY).hex()}",
        ])


class ReleaseUrl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = dev("update-constants")[1].splitlines()[0].split(" ", 1)[1]

    def test_release_ids_and_versions(self):
        base = f"https://{self.host}/vantorel/vantorel/releases/tag/"
        for url, lines in [(base + "v1.4.2", ["release-id v1.4.2", "version 1.4.2"]),
                           (base + "01.4.2/", ["release-id 01.4.2", "version 01.4.2"])]:
            status, out, err = dev("release-url", url)
            self.assertEqual((status, out.splitlines(), err), (0, lines, ""), url)
        for url, message in [
            (f"https://{self.host}:443/vantorel/vantorel/releases/tag/v1.4.2",
             "Update URL must not contain credentials or an explicit port: {}"),
            (base + "v1.4.2/x", "Update URL is not a Vantorel release tag URL: {}"),
            (base + "V1.4.2", "Release id is not a stable display version: V1.4.2"),
            (base + "v0.0.0", "Release id has invalid display version: v0.0.0"),
        ]:
            status, out, err = dev("release-url", url)
            self.assertEqual((status, out, err), (1, "", message.format(url) + "\n"), url)


class UpdateVerify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = dev("update-constants")[1].splitlines()[0].split(" ", 1)[1]
        cls.prefix = f"https://{cls.host}/vantorel/vantorel/releases/download/v1.4.2/"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantorel-update-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def metadata(self, **change):
        doc = {
            "schema_version": 1, "app": "vantorel", "package_id": "vantorel",
            "version": "1.4.2", "release_id": "v1.4.2",
            "published_at": "2026-12-01T10:00:00Z", "signature_key_id": KEY_ID,
            "artifacts": [
                {"platform": "macos", "arch": "aarch64", "format": "dmg",
                 "url": self.prefix + "Vantorel-1.4.2.dmg", "file_name": "Vantorel-1.4.2.dmg",
                 "size": 52428800, "sha256": "AB" * 32},
                {"platform": "windows", "arch": "x86_64", "format": "msi",
                 "url": self.prefix + "Vantorel-1.4.2.msi", "file_name": "Vantorel-1.4.2.msi",
                 "size": 1, "sha256": "cd" * 32},
            ],
        }
        doc.update(change)
        return json.dumps(doc, indent=2).encode() + b"\n"

    def signature(self, metadata, key=TEST_KEY, key_id=KEY_ID, raw=None):
        sig = raw if raw is not None else key.sign(LABEL + metadata)
        return json.dumps({"schema_version": 1, "algorithm": "ed25519", "key_id": key_id,
                           "signature": base64.b64encode(sig).decode()}).encode()

    def verify(self, metadata, signature, release_id="v1.4.2", *extra):
        paths = []
        for name, data in (("vantorel-update.json", metadata), ("vantorel-update.json.sig", signature)):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
        return dev("update-verify", *paths, release_id, *extra)

    def test_a_signed_release_verifies(self):
        meta = self.metadata()
        status, out, err = self.verify(meta, self.signature(meta))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("\n"), 1)
        self.assertEqual(json.loads(out), {
            "version": "1.4.2", "url": self.prefix + "Vantorel-1.4.2.dmg",
            "file_name": "Vantorel-1.4.2.dmg", "sha256": "AB" * 32, "size": 52428800})
        self.assertEqual(list(json.loads(out)), ["version", "url", "file_name", "sha256", "size"])

    def test_the_openssl_command_signs_alike(self):
        meta = self.metadata()
        key_path = os.path.join(self.dir, "key.pem")
        message_path = os.path.join(self.dir, "message")
        with open(key_path, "wb") as f:
            f.write(TEST_KEY.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        with open(message_path, "wb") as f:
            f.write(LABEL + meta)
        sig = subprocess.run([OPENSSL, "pkeyutl", "-sign", "-rawin", "-inkey", key_path,
                              "-in", message_path], check=True, capture_output=True).stdout
        self.assertEqual(len(sig), 64)
        status, _, err = self.verify(meta, self.signature(meta, raw=sig))
        self.assertEqual((status, err), (0, ""))

    def test_another_key_given_with_key(self):
        other = Ed25519PrivateKey.generate()
        meta = self.metadata()
        sig = self.signature(meta, key=other)
        self.assertEqual(self.verify(meta, sig)[2], "invalid update metadata signature\n")
        status, _, err = self.verify(meta, sig, "v1.4.2", "--key", raw_public(other).hex())
        self.assertEqual((status, err), (0, ""))
        status, _, err = self.verify(meta, sig, "v1.4.2", "--key", "abcd")
        self.assertEqual(status, 2)

    def test_refusals(self):
        meta = self.metadata()
        good = self.signature(meta)
        sig_text = base64.b64encode(TEST_KEY.sign(LABEL + meta)).decode()
        tampered = bytearray(meta)
        tampered[meta.index(b"52428800")] = ord("6")
        traversing = self.metadata(artifacts=[dict(json.loads(meta)["artifacts"][0],
                                                   file_name="../Vantorel-1.4.2.dmg")])
        outside = self.metadata(artifacts=[dict(json.loads(meta)["artifacts"][0],
                                                url=self.prefix + "Vantorel-1.4.2.msi")])
        cases = [
            ("a changed byte", bytes(tampered), good, "v1.4.2",
             "invalid update metadata signature"),
            ("padding removed", meta, good.replace(b"==", b""), "v1.4.2",
             "invalid update signature base64"),
            ("signature as raw base64 text", meta, sig_text.encode(), "v1.4.2",
             "invalid update signature JSON"),
            ("key id not built in", meta, self.signature(meta, key_id="2027-ed25519-next"),
             "v1.4.2", "unsupported update signature key"),
            ("another release's version", meta, good, "v1.4.3",
             "update metadata version mismatch"),
            ("a traversing file name", traversing, self.signature(traversing), "v1.4.2",
             "invalid update artifact file name"),
            ("URL outside the release prefix", outside, self.signature(outside), "v1.4.2",
             "update artifact URL is outside expected release prefix"),
            ("release id not a version", meta, good, "v1.4",
             "Release id is not a stable display version: v1.4"),
        ]
        for what, metadata, signature, release_id, message in cases:
            with self.subTest(what):
                status, out, err = self.verify(metadata, signature, release_id)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err.splitlines()[0], message)


class Allowlist(unittest.TestCase):
    def test_allowed_and_refused(self):
        host = dev("update-constants")[1].splitlines()[0].split(" ", 1)[1]
        base = f"https://{host}/vantorel/vantorel/releases/download/"
        self.assertEqual(dev("update-allowlist", base + "v1.4.2/Vantorel.dmg"), (0, "allowed\n", ""))
        for url in [base + "v1.4.2/Vantorel.dmg?x", base + "v1.4.2/../../x/y",
                    f"https://{host}:443/vantorel/vantorel/releases/download/v1/a.dmg",
                    "http://" + base[len("https://"):] + "v1/a.dmg"]:
            self.assertEqual(dev("update-allowlist", url), (1, "refused\n", ""), url)


class Sha256File(unittest.TestCase):
    def test_match_mismatch_malformed(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(os.urandom(100000))
            f.flush()
            with open(f.name, "rb") as g:
                digest = hashlib.sha256(g.read()).hexdigest()
            other = hashlib.sha256(b"other").hexdigest()
            self.assertEqual(dev("sha256-file", f.name, digest.upper() + "\n"), (0, "match\n", ""))
            self.assertEqual(dev("sha256-file", f.name, " " + other.upper()),
                             (1, f"mismatch {other} {digest}\n", ""))
            self.assertEqual(dev("sha256-file", f.name, digest[1:]), (1, "malformed\n", ""))
        status, out, err = dev("sha256-file", "/nonexistent/x", "00" * 32)
        self.assertEqual((status, out), (1, ""))
        self.assertIn("No such file or directory", err)


if __name__ == "__main__":
    main()
