"""The custom-client file through `vantorel-dev custom-client`, with fixtures signed by a
key made for this run."""
import base64
import json
import os
import shutil
import tempfile
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from harness import binary, main, run

DEV = binary("vantorel-dev")


class CustomClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = Ed25519PrivateKey.generate()
        raw = cls.key.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        cls.public = base64.b64encode(raw).decode()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantorel-cc-")
        self.path = os.path.join(self.dir, "custom.txt")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def signed(self, message, key=None):
        if isinstance(message, dict):
            message = json.dumps(message)
        data = message.encode()
        return base64.b64encode((key or self.key).sign(data) + data).decode()

    def apply(self, text, key=None):
        with open(self.path, "w") as f:
            f.write(text)
        env = {k: v for k, v in os.environ.items() if k != "VANTOREL_APPNAME"}
        status, out, err = run([DEV, "custom-client", self.path, "--key", key or self.public], env=env)
        self.assertEqual(status, 0, err)
        lines = out.decode().splitlines()
        return lines[0], set(lines[1:]), err.decode()

    def test_applied_file(self):
        name, maps, err = self.apply("\n  " + self.signed({
            "app-name": "Acme Remote",
            "default-settings": {"theme": "dark", "view-only": "Y", "register-device": "N"},
            "override-settings": {"custom-rendezvous-server": "rs.acme.example"},
            "preset-device-name": "front desk",
            "ignored": 5,
        }) + "\n\n")
        self.assertEqual(err, "")
        self.assertEqual(name, "APP_NAME Acme Remote")
        for line in ["DEFAULT_LOCAL_SETTINGS theme=dark",
                     "DEFAULT_DISPLAY_SETTINGS view_only=Y",
                     "BUILTIN_SETTINGS register-device=N",
                     "OVERWRITE_SETTINGS custom-rendezvous-server=rs.acme.example",
                     "HARD_SETTINGS preset-device-name=front desk",
                     "HARD_SETTINGS disable-account=Y"]:
            self.assertIn(line, maps)
        self.assertFalse(any("ignored" in l for l in maps))

    def test_refused_files_change_nothing(self):
        other = Ed25519PrivateKey.generate()
        good = {"app-name": "Other", "override-settings": {"api-server": "http://x"}}
        _, stock, _ = self.apply("", "AAAA")  # an empty text decodes to nothing: refused
        cases = [
            ("line break inside", self.signed(good)[:10] + "\n" + self.signed(good)[10:],
             "Failed to decode custom client config"),
            ("another key", self.signed(good, other), "Failed to dec custom client config"),
            ("too short", base64.b64encode(b"x" * 63).decode(), "Failed to dec custom client config"),
            ("not an object", self.signed("[1]"), "Failed to parse custom client config"),
            ("trailing text", self.signed('{"a":"b"} x'), "Failed to parse custom client config"),
        ]
        for label, text, log in cases:
            with self.subTest(label):
                name, maps, err = self.apply(text)
                self.assertEqual(name, "APP_NAME q8Molk")
                self.assertEqual(maps, stock)
                self.assertIn(log, err)
        name, maps, err = self.apply(self.signed(good), key="c2hvcnQ=")
        self.assertIn("Failed to parse public key of custom client", err)
        self.assertEqual(maps, stock)

    def test_hostile_name_is_ignored_rest_applies(self):
        name, maps, err = self.apply(self.signed(
            {"app-name": "../../etc", "default-settings": {"enable-audio": "N"}}))
        self.assertEqual(name, "APP_NAME q8Molk")
        self.assertIn("Ignoring app-name", err)
        self.assertIn("DEFAULT_SETTINGS enable-audio=N", maps)

    def test_unreadable_file(self):
        # Anything but a regular file is refused at once: a FIFO is not waited on.
        def not_utf8(path):
            with open(path, "wb") as f:
                f.write(b"\xff\xfe")
        for label, make in (("not UTF-8", not_utf8), ("folder", os.mkdir), ("fifo", os.mkfifo)):
            with self.subTest(label):
                make(self.path)
                status, out, err = run([DEV, "custom-client", self.path, "--key", self.public],
                                       timeout=20)
                self.assertIn(b"Failed to read custom client config", err)
                self.assertTrue(out.startswith(b"APP_NAME q8Molk\n"))
                (os.rmdir if os.path.isdir(self.path) else os.unlink)(self.path)


if __name__ == "__main__":
    main()
