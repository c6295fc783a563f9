"""A release served over HTTPS for the update tests, inside the sandbox's network
namespace: nginx on 127.0.0.1:443 under the build's code host (named in the sandbox's
/etc/hosts), with a leaf of a test CA that is appended to the sandbox's system CA
bundle (the client has no test hook: it trusts what the system trusts). Releases are
written below the served root at the repository's download paths, their metadata
signed by python3-cryptography with the test tree's update key (the seed 00 01 .. 1f).

    served = ServedRelease(test)               # in a SandboxTest's setUp
    release = served.release("v1.4.2", image)  # metadata, signature and image served
    release.tag_url, release.image_url, release.sha256

Further host names (`hosts`) name the same server, which `server_extra` can give
locations of their own (nginx_peer).
"""
import base64
import hashlib
import json
import os

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import nginx_peer
from harness import binary, run
from test_ca import TestCa

DEV = binary("vantorel-dev")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
LABEL = b"Vantorel update metadata v1\n"
KEY_ID = "2026-ed25519-main"
TEST_KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
METADATA = "vantorel-update.json"


def dev(*args, timeout=120):
    status, out, err = run([DEV, *args], timeout=timeout)
    return status, out.decode(), err.decode()


def code_host():
    return dev("update-constants")[1].splitlines()[0].split(" ", 1)[1]


def sign(metadata, key=TEST_KEY, key_id=KEY_ID):
    return json.dumps({"schema_version": 1, "algorithm": "ed25519", "key_id": key_id,
                       "signature": base64.b64encode(key.sign(LABEL + metadata)).decode()}).encode()


class Release:
    def __init__(self, served, release_id, image, file_name):
        self.release_id = release_id
        self.dir = os.path.join(served.root, "vantorel/vantorel/releases/download", release_id)
        self.prefix = f"https://{served.host}/vantorel/vantorel/releases/download/{release_id}/"
        self.tag_url = f"https://{served.host}/vantorel/vantorel/releases/tag/{release_id}"
        self.file_name = file_name
        self.image_url = self.prefix + file_name
        self.image = image
        self.sha256 = hashlib.sha256(image).hexdigest()
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, file_name), "wb") as f:
            f.write(image)

    def metadata(self, **artifact_change):
        artifact = {"platform": "macos", "arch": "aarch64", "format": "dmg",
                    "url": self.image_url, "file_name": self.file_name,
                    "size": len(self.image), "sha256": self.sha256}
        artifact.update(artifact_change)
        doc = {"schema_version": 1, "app": "vantorel", "package_id": "vantorel",
               "version": self.release_id.lstrip("v"), "release_id": self.release_id,
               "published_at": "2026-12-01T10:00:00Z", "signature_key_id": KEY_ID,
               "artifacts": [artifact]}
        return json.dumps(doc, indent=2).encode() + b"\n"

    def publish(self, metadata=None, signature=None):
        """Serves the metadata (by default the release's own) and its signature (by
        default made over it)."""
        metadata = self.metadata() if metadata is None else metadata
        signature = sign(metadata) if signature is None else signature
        for name, data in ((METADATA, metadata), (METADATA + ".sig", signature)):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        return self

    def verified(self):
        """What update-metadata prints for the release's own metadata."""
        return {"version": self.release_id.lstrip("v"), "url": self.image_url,
                "file_name": self.file_name, "sha256": self.sha256, "size": len(self.image)}


class ServedRelease:
    def __init__(self, test, hosts=(), server_extra=""):
        self.host = code_host()
        directory = test.private_dir()
        ca = TestCa(directory)
        self.cert, self.key = ca.leaf("server", sans=(self.host, *hosts), common_name=self.host)
        with open(BUNDLE, "rb") as f:
            bundle = f.read()
        with open(ca.ca_path, "rb") as f:
            test.private_file(BUNDLE, bundle + b"\n" + f.read())
        names = " ".join((self.host, *hosts))
        test.private_file("/etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {names}\n")
        # The programs read the system's bundle, as they do on a user's machine.
        saved = os.environ.pop("SSL_CERT_FILE", None)
        if saved is not None:
            test.addCleanup(os.environ.__setitem__, "SSL_CERT_FILE", saved)
        self.root = os.path.join(directory, "www")
        os.makedirs(self.root)
        self.nginx = nginx_peer.start(test, self.root, self.cert, self.key, server_extra=server_extra)

    def release(self, release_id, image, file_name=None):
        return Release(self, release_id, image, file_name or f"Vantorel-{release_id.lstrip('v')}.dmg")
