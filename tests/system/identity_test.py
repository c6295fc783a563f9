"""Device id, encrypted fields and the permanent password through `vantorel-dev`, each run
in a private mount namespace whose /etc/machine-id is the test's own identity file (and
whose firmware UUID, where the machine has one, is hidden), so the machine is never
touched and two identities can meet one configuration."""
import os
import re
import shutil
import tempfile
import unittest

from harness import binary, main, run

DEV = binary("vantorel-dev")
IDENTITY_A = "0123456789abcdef0123456789abcdef"
IDENTITY_B = "fedcba9876543210fedcba9876543210"

INSIDE = r"""
set -e
mount --bind "$1" /etc/machine-id
if [ -d /sys/class/dmi/id ]; then mount -t tmpfs tmpfs /sys/class/dmi/id; fi
shift
exec "$@"
"""


class Identity(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vantorel-identity-")
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.config = os.path.join(
            self.home, "Library/Preferences/com.quendal.q8Molk/q8Molk.toml")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def dev(self, identity, *args):
        ident = os.path.join(self.dir, "machine-id")
        with open(ident, "w") as f:
            f.write(identity + "\n")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home}
        status, out, err = run(["/usr/bin/unshare", "-m", "--propagation", "private",
                                "/bin/sh", "-c", INSIDE, "sh", ident, DEV, *args], env=env)
        return status, out.decode(), err.decode()

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w") as f:
            f.write(text)

    def test_a_field_opens_under_its_own_identity_only(self):
        status, sealed, err = self.dev(IDENTITY_A, "encrypt", "pin 2468")
        self.assertEqual(status, 0, err)
        sealed = sealed.strip()
        self.assertTrue(sealed.startswith("00"), sealed)
        self.assertNotIn("2468", sealed)
        self.assertEqual(self.dev(IDENTITY_A, "decrypt", sealed)[:2], (0, "pin 2468\n"))
        status, out, err = self.dev(IDENTITY_B, "decrypt", sealed)
        self.assertEqual((status, out, err), (1, sealed + "\n", "not decrypted (store again: no)\n"))

    def test_bad_field_texts_come_back_unchanged(self):
        status, sealed, _ = self.dev(IDENTITY_A, "encrypt", "secret")
        sealed = sealed.strip()
        for text, again in [("plain", "yes"), ("00", "yes"), ("00@@@@", "yes"),
                            (sealed[:-1], "yes"), (sealed[:-4], "no"), (sealed[:30] + "AAAA", "no")]:
            with self.subTest(text=text):
                self.assertEqual(self.dev(IDENTITY_A, "decrypt", text),
                                 (1, text + "\n", f"not decrypted (store again: {again})\n"))

    def test_the_id_is_kept_and_replaced_under_another_identity(self):
        status, first, err = self.dev(IDENTITY_A, "id")
        self.assertEqual(status, 0, err)
        self.assertRegex(first, r"^1\d{9}\n$")
        self.assertEqual(self.dev(IDENTITY_A, "id")[1], first)
        with open(self.config) as f:
            text = f.read()
        self.assertNotIn(first.strip(), text)
        self.assertEqual(os.stat(self.config).st_mode & 0o777, 0o600)
        enc_id = re.search(r'^enc_id = "(00[^"]+)"$', text, re.M).group(1)
        self.assertEqual(self.dev(IDENTITY_A, "decrypt", enc_id)[1], first)
        second = self.dev(IDENTITY_B, "id")[1]
        self.assertRegex(second, r"^1\d{9}\n$")
        self.assertNotEqual(second, first)

    def test_verify_password(self):
        self.assertEqual(self.dev(IDENTITY_A, "verify-password", "anything")[:2], (1, "refused\n"))
        self.write_config('password = "open sesame"\nsalt = "pepper"\n')
        self.assertEqual(self.dev(IDENTITY_A, "verify-password", "open sesame")[:2], (0, "ok\n"))
        self.assertEqual(self.dev(IDENTITY_A, "verify-password", "open sesame!")[:2],
                         (1, "refused\n"))
        # The first run wrote the file again with the password sealed: still the password.
        with open(self.config) as f:
            self.assertNotIn("open sesame", f.read())
        self.assertEqual(self.dev(IDENTITY_A, "verify-password", "open sesame")[:2], (0, "ok\n"))


if __name__ == "__main__":
    main()
