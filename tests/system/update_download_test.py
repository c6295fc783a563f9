"""Signed update metadata and the verified download over HTTPS (`vantorel-dev
update-metadata` and `update-download`): a release served by nginx under the code host
with a test CA the system trusts, and a small python3 server for broken bodies. Every
refusal leaves nothing new beside the destination."""
import base64
import hashlib
import json
import os
import re

import update_fault_peer
from harness import SandboxTest, main
from update_release import KEY_ID, LABEL, TEST_KEY, ServedRelease, dev, sign

IMAGE = os.urandom(3 * 1024 * 1024 + 17)


def temporary_path(dest):
    d, name = os.path.split(dest)
    return re.escape(d) + "/" + re.escape("." + name + ".") + r"\d+\.\d+\.download"


class UpdateDownload(SandboxTest):
    def setUp(self):
        super().setUp()
        self.served = ServedRelease(self)
        self.downloads = self.private_dir(0o700)

    def assert_empty(self, directory):
        self.assertEqual(os.listdir(directory), [])

    def download(self, url, size, sha256, name="Vantorel.dmg"):
        dest = os.path.join(self.downloads, name)
        return dest, dev("update-download", url, dest, str(size), sha256)

    def test_a_served_release_verifies_and_its_image_lands(self):
        release = self.served.release("v1.4.2", IMAGE).publish()
        status, out, err = dev("update-metadata", release.tag_url + "/")
        self.assertEqual((status, err), (0, ""))
        verified = json.loads(out)
        self.assertEqual(verified, release.verified())
        dest = os.path.join(self.downloads, verified["file_name"])
        with open(dest, "wb") as f:
            f.write(b"left")
        _, (status, out, err) = self.download(verified["url"], verified["size"],
                                              verified["sha256"].upper() + "\n", verified["file_name"])
        self.assertEqual((status, out), (0, "ok\n"), err)
        self.assertIn(f"Removing cached update file with size mismatch for {dest}: "
                      f"expected {len(IMAGE)}, got 4", err)
        self.assertEqual(os.listdir(self.downloads), [verified["file_name"]])
        with open(dest, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), release.sha256)
        # A verified file already there is used as it is: nothing is requested.
        os.remove(os.path.join(release.dir, release.file_name))
        self.assertEqual(self.download(verified["url"], verified["size"], verified["sha256"],
                                       verified["file_name"])[1], (0, "ok\n", ""))

    def test_metadata_refusals(self):
        image = b"image"
        tampered = self.served.release("v1.0.1", image)
        signed = tampered.metadata()
        tampered.publish(signed.replace(b'"published_at": "2026', b'"published_at": "2027'), sign(signed))
        traversing = self.served.release("v1.0.2", image)
        traversing.publish(traversing.metadata(file_name="../Vantorel-1.0.2.dmg"))
        missing = self.served.release("v1.0.3", image)
        padded = self.served.release("v1.0.4", image)
        fits = padded.metadata()
        fits += b" " * (1048576 - len(fits))
        padded.publish(fits)
        over = self.served.release("v1.0.5", image)
        over.publish(over.metadata() + b" " * 1048576)
        other_key = self.served.release("v1.0.6", image)
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        other_key.publish(signature=sign(other_key.metadata(), key=Ed25519PrivateKey.generate()))
        flipped = self.served.release("v1.0.7", image)
        raw = bytearray(TEST_KEY.sign(LABEL + flipped.metadata()))
        raw[0] ^= 0x01
        flipped.publish(signature=json.dumps({"schema_version": 1, "algorithm": "ed25519", "key_id": KEY_ID,
                                              "signature": base64.b64encode(bytes(raw)).decode()}).encode())
        cases = [
            (tampered, "invalid update metadata signature"),
            (flipped, "invalid update metadata signature"),
            (traversing, "invalid update artifact file name"),
            (missing, "Failed to download update metadata sidecar: 404 Not Found"),
            (over, "Update metadata sidecar exceeds maximum allowed size of 1048576 bytes"),
            (other_key, "invalid update metadata signature"),
        ]
        for release, message in cases:
            with self.subTest(message, release=release.release_id):
                status, out, err = dev("update-metadata", release.tag_url)
                self.assertEqual((status, out, err.splitlines()[:1]), (1, "", [message]))
        status, out, err = dev("update-metadata", padded.tag_url)
        self.assertEqual((status, err), (0, ""), "a sidecar of exactly 1048576 bytes")
        self.assertEqual(json.loads(out), padded.verified())

    def test_download_refusals(self):
        release = self.served.release("v1.4.2", IMAGE)
        size, digest = len(IMAGE), release.sha256
        cases = [
            ("one byte short", size + 1, digest,
             r"Update artifact size mismatch for {}: expected {}, got {}".format(
                 "{}", size + 1, size)),
            ("one byte long", size - 1, digest,
             r"Update artifact size mismatch for {}: expected {}, got {}".format(
                 "{}", size - 1, size)),
            ("a wrong digest", size, "0" * 64,
             r"SHA256 mismatch for {}: expected " + "0" * 64 + ", got " + digest),
        ]
        for what, want_size, want_digest, pattern in cases:
            with self.subTest(what):
                dest, (status, out, err) = self.download(release.image_url, want_size, want_digest)
                self.assertEqual((status, out), (1, ""), err)
                self.assertRegex(err.strip(), "^" + pattern.format(temporary_path(dest)) + "$")
                self.assert_empty(self.downloads)
        dest, (status, out, err) = self.download(release.prefix + "Other.dmg", size, digest)
        self.assertEqual((status, out, err), (1, "", "Failed to download the new version file: 404 Not Found\n"))
        self.assert_empty(self.downloads)

    def test_broken_bodies(self):
        image = os.urandom(64 * 1024)
        path = os.path.join(self.served.root, "fault-image")
        with open(path, "wb") as f:
            f.write(image)
        peer = update_fault_peer.start(self, self.served.cert, self.served.key, path)
        base = f"https://{self.served.host}:{peer.port}"
        digest = hashlib.sha256(image).hexdigest()
        dest, (status, out, err) = self.download(f"{base}/ok/Vantorel.dmg", len(image), digest)
        self.assertEqual((status, out, err), (0, "ok\n", ""))
        os.remove(dest)
        dest, (status, out, err) = self.download(f"{base}/more/Vantorel.dmg", len(image), digest)
        self.assertEqual((status, out), (1, ""))
        self.assertRegex(err.strip(), "^Update artifact size mismatch for {}: expected {}, got {}$".format(
            temporary_path(dest), len(image), len(image) + 1))
        self.assert_empty(self.downloads)
        dest, (status, out, err) = self.download(f"{base}/short/Vantorel.dmg", len(image), digest)
        self.assertEqual((status, out), (1, ""))
        self.assertIn(f"error for {base}/short/Vantorel.dmg", err)
        self.assert_empty(self.downloads)
        dest, (status, out, err) = self.download(f"{base}/missing/Vantorel.dmg", len(image), digest)
        self.assertEqual((status, out, err), (1, "", "Failed to download the new version file: 404 Not Found\n"))
        self.assert_empty(self.downloads)


if __name__ == "__main__":
    main(sandbox=True, network=True)
