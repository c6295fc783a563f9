"""Certificates for the TLS peers of the system tests, made at test time with
python3-cryptography: a test CA (the file a test's SSL_CERT_FILE names) and leaves
under it or self-signed, written as PEM files into a directory of the test's own.

    ca = TestCa(directory)
    cert, key = ca.leaf("san")                      # SAN localhost, 127.0.0.1, ::1
    cert, key = ca.leaf("cn", sans=None)            # subject CN=localhost only
    cert, key = ca.leaf("old", expired=True)
    cert, key = ca.leaf("self", self_signed=True)
    ca.ca_path                                      # the CA certificate, PEM
"""
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_SANS = ("localhost", "127.0.0.1", "::1")


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _alt_name(text):
    try:
        return x509.IPAddress(ipaddress.ip_address(text))
    except ValueError:
        return x509.DNSName(text)


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class TestCa:
    def __init__(self, directory, common_name="Vantorel Test CA"):
        self.directory = directory
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(common_name))
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()),
                           critical=False)
            .sign(self.key, hashes.SHA256())
        )
        self.ca_path = _write(os.path.join(directory, "ca.pem"),
                              self.cert.public_bytes(serialization.Encoding.PEM))

    def leaf(self, name, sans=DEFAULT_SANS, common_name="localhost", expired=False,
             self_signed=False):
        """Writes NAME.pem and NAME.key; gives their paths. sans=None: no
        subjectAltName at all (the subject's CN alone names the host)."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        if expired:
            start, end = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
        else:
            start, end = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=30)
        issuer_name, issuer_key = (_name(common_name), key) if self_signed else (self.cert.subject, self.key)
        builder = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(issuer_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start)
            .not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        )
        if not self_signed:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()), critical=False)
        if sans is not None:
            builder = builder.add_extension(
                x509.SubjectAlternativeName([_alt_name(s) for s in sans]), critical=False)
        cert = builder.sign(issuer_key, hashes.SHA256())
        cert_path = _write(os.path.join(self.directory, f"{name}.pem"),
                           cert.public_bytes(serialization.Encoding.PEM))
        key_path = _write(os.path.join(self.directory, f"{name}.key"), _key_pem(key))
        os.chmod(key_path, 0o600)
        return cert_path, key_path


def trusted_test_ca(test):
    """A TestCa in the test's private directory that the system trusts (SSL_CERT_FILE
    names it) until the test ends."""
    ca = TestCa(test.private_dir())
    old = os.environ.get("SSL_CERT_FILE")
    os.environ["SSL_CERT_FILE"] = ca.ca_path
    test.addCleanup(lambda: os.environ.pop("SSL_CERT_FILE") if old is None
                    else os.environ.__setitem__("SSL_CERT_FILE", old))
    return ca
