"""A fake rendezvous server on loopback (python3-nacl and python3-protobuf, independent
of our code): on each connection it sends a signed key exchange of the chosen
version, opens the client's sealed symmetric key, then answers every sealed frame
with the same envelope sealed back. Version 0 uses the key for both directions;
another version uses the two directional keys the client derives, derived here on
their own (keyed BLAKE2b of hashlib), so a fault our derivation shares on both ends
still fails the tests. Runs in a thread of
the test; closed with it.

`answer`, when given, replaces the echo: a callable from the opened frame to the
frame to seal back (None: close the connection; SILENT: send nothing and keep the
connection open until the client closes it), e.g. an `HttpProxyAnswers`."""
import base64
import hashlib
import socket
import struct
import threading

import nacl.bindings
import nacl.public
import nacl.secret
import nacl.signing

from harness import free_port
from loopback_listener import LoopbackListener

LABEL = b"tvqx-params"
STREAM_KEY_LABEL = b"knro-zfw"


def stream_key(secret, index, server_version, version, client_pk, server_pk):
    """One directional key: keyed BLAKE2b-256 over the label, the index, both
    versions (little-endian 32-bit) and both public keys."""
    data = (STREAM_KEY_LABEL + bytes([index]) + struct.pack("<II", server_version, version)
            + client_pk + server_pk)
    return hashlib.blake2b(data, key=secret, digest_size=32).digest()


SILENT = object()  # an answer that is never sent


def write_frame(conn, payload):
    n = len(payload)
    if n < 0x40:
        head = bytes([n << 2])
    elif n < 0x4000:
        head = struct.pack("<H", (n << 2) | 1)
    else:
        head = struct.pack("<I", (n << 2) | 3)
    conn.sendall(head + payload)


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_frame(conn):
    first = read_exact(conn, 1)
    extra = first[0] & 3
    head = first + read_exact(conn, extra)
    return read_exact(conn, int.from_bytes(head, "little") >> 2)


class Cipher:
    """One direction of sealed frames: XSalsa20-Poly1305, counter nonce from 1."""

    def __init__(self, key):
        self.box = nacl.secret.SecretBox(key)
        self.counter = 0

    def _nonce(self):
        self.counter += 1
        return struct.pack("<Q", self.counter) + bytes(16)

    def seal(self, plain):
        return self.box.encrypt(plain, self._nonce()).ciphertext

    def open(self, sealed):
        return self.box.decrypt(sealed, self._nonce())


class FakeRendezvous:
    def __init__(self, test, pb, version, signed_params=True, signing_key=None, answer=None):
        self.pb = pb
        self.answer = answer
        self.sessions = 0  # accepted connections
        self.version = version
        self.signed_params = signed_params
        self.signing_key = nacl.signing.SigningKey.generate()
        # The key that signs what is sent; another one makes the signature fail.
        self.sender_key = signing_key or self.signing_key
        self.key_text = base64.b64encode(bytes(self.signing_key.verify_key)).decode()
        self.replies = []  # the client's key-exchange replies
        self.errors = []
        self.listener = LoopbackListener(test, self._accepted, backlog=4)
        self.port = self.listener.port

    def _accepted(self, conn, _peer):
        self.sessions += 1
        self._session(conn)

    def _first_frame(self, box_pk):
        e = self.pb.RendezvousEnvelope()
        kx = e.key_exchange_message
        kx.keys.append(self.sender_key.sign(box_pk))
        kx.version = self.version
        if self.signed_params:
            params = self.pb.SignedKeyExchangeParams(key=box_pk, version=self.version)
            kx.signed_params = self.sender_key.sign(LABEL + params.SerializeToString())
        return e.SerializeToString()

    def _session(self, conn):
        try:
            conn.settimeout(20)
            box_sk = nacl.public.PrivateKey.generate()
            box_pk = bytes(box_sk.public_key)
            write_frame(conn, self._first_frame(box_pk))
            reply = self.pb.RendezvousEnvelope()
            reply.ParseFromString(read_frame(conn))
            kx = reply.key_exchange_message
            self.replies.append(kx)
            client_pk, sealed = kx.keys[0], kx.keys[1]
            sym = nacl.bindings.crypto_box_open(sealed, bytes(24),
                                                client_pk, bytes(box_sk))
            if self.version == 0:
                send, recv = Cipher(sym), Cipher(sym)
            else:
                args = (self.version, kx.version, client_pk, box_pk)
                # Key 1 is the client's sending key, key 2 its receiving key.
                recv = Cipher(stream_key(sym, 1, *args))
                send = Cipher(stream_key(sym, 2, *args))
            while True:
                plain = recv.open(read_frame(conn))
                reply = self.answer(plain) if self.answer else plain
                if reply is None:
                    break
                if reply is SILENT:
                    conn.settimeout(120)  # longer than any bound of the client
                    continue
                write_frame(conn, send.seal(reply))
        except (EOFError, OSError):
            pass
        except Exception as e:  # recorded for the test to show
            self.errors.append(repr(e))
        finally:
            conn.close()


# NAT probes: a rendezvous server's two neighbouring ports, each answering a
# NatProbeRequest as a script says. Kept apart from the handshake server above.

def free_port_pair(port=None):
    """A port P such that P and P - 1 are both free on 127.0.0.1 (both bound, given
    back bound); the given port, or an error, when there is one."""
    while True:
        wanted = port
        port = wanted or free_port()
        socks = []
        try:
            for p in (port, port - 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return port, socks
        except OSError:
            for s in socks:
                s.close()
            if wanted:
                raise


class FakeNatServer:
    """Answers NAT probes on `port` (the first connection of a test) and `port - 1`
    (the second), a free pair unless `port` is given. `attempts` is a list of {"first": [...], "second": [...]} scripts,
    one per test attempt (counted by connections to the first port; the last one
    repeats). Script steps: ("answer", None) reports the port the connection came
    from, ("answer", N) reports N, ("kx",) sends a key exchange, ("other",) another
    member, ("garbage",) an unparsable frame, ("close",) closes at once; after the
    steps the connection stays open until the client closes it (silence, if nothing
    was sent). Each connection is recorded as {"port", "client", "serial"}."""

    ANSWER = [("answer", None)]

    def __init__(self, test, pb, attempts=None, port=None):
        self.pb = pb
        self.attempts = attempts or [{"first": self.ANSWER, "second": self.ANSWER}]
        self.connections = []
        self.errors = []
        self.lock = threading.Lock()
        self.port, self.socks = free_port_pair(port)
        self.text = f"127.0.0.1:{self.port}"
        self.threads = []
        for s in self.socks:
            s.listen(4)
            t = threading.Thread(target=self._serve, args=(s,), daemon=True)
            t.start()
            self.threads.append(t)
        test.addCleanup(self.close)

    def close(self):
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self.threads:
            t.join(5)

    def _serve(self, listener):
        while True:
            try:
                conn, client = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._probe, args=(listener.getsockname()[1], conn, client),
                             daemon=True).start()

    def _script(self, port):
        with self.lock:
            firsts = sum(1 for c in self.connections if c["port"] == self.port)
        attempt = self.attempts[min(max(firsts - 1, 0), len(self.attempts) - 1)]
        return attempt["first" if port == self.port else "second"]

    def _envelope(self, step, client):
        e = self.pb.RendezvousEnvelope()
        if step[0] == "answer":
            e.nat_probe_response.port = client[1] if step[1] is None else step[1]
        elif step[0] == "kx":
            e.key_exchange_message.keys.append(bytes(96))
            e.key_exchange_message.version = 1
        elif step[0] == "other":
            e.text_message_26.text_1 = "not a probe answer"
        return e.SerializeToString()

    def _probe(self, port, conn, client):
        try:
            conn.settimeout(30)
            request = self.pb.RendezvousEnvelope()
            request.ParseFromString(read_frame(conn))
            with self.lock:
                self.connections.append({"port": port, "client": client,
                                         "serial": request.nat_probe_request.serial,
                                         "member": request.WhichOneof("member")})
            for step in self._script(port):
                if step[0] == "close":
                    return
                write_frame(conn, b"\xff" if step[0] == "garbage" else self._envelope(step, client))
            while conn.recv(1024):
                pass
        except (EOFError, OSError):
            pass
        except Exception as e:  # recorded for the test to show
            self.errors.append(repr(e))
        finally:
            conn.close()


class MisbehavingRendezvous(FakeRendezvous):
    """A rendezvous server whose first frame on a securing connection is wrong in one
    way (`mode`): "silence" (none), "close" (the connection ends), "other" (another
    member), "no-keys", "two-keys", "short-key" (a signed 31-byte key), "top-bit" (the
    box key asks for parameters and none come), "label-only" (parameters that are the
    label alone), "version-up" (parameters one version higher). Then it waits until
    the client closes."""

    def __init__(self, test, pb, mode, version=1):
        self.mode = mode
        super().__init__(test, pb, version, signed_params=False)

    def _bad_first_frame(self):
        box_pk = bytearray(bytes(nacl.public.PrivateKey.generate().public_key))
        e = self.pb.RendezvousEnvelope()
        if self.mode == "other":
            e.text_message_26.text_1 = "no key exchange"
            return e.SerializeToString()
        kx = e.key_exchange_message
        kx.version = self.version
        signed = self.signing_key.sign(bytes(box_pk))
        if self.mode == "two-keys":
            kx.keys.extend([signed, signed])
        elif self.mode == "short-key":
            kx.keys.append(self.signing_key.sign(bytes(box_pk[:31])))
        elif self.mode == "top-bit":
            box_pk[31] |= 0x80
            kx.keys.append(self.signing_key.sign(bytes(box_pk)))
        elif self.mode in ("label-only", "version-up"):
            kx.keys.append(signed)
            params = b"" if self.mode == "label-only" else self.pb.SignedKeyExchangeParams(
                key=bytes(box_pk), version=self.version + 1).SerializeToString()
            kx.signed_params = self.signing_key.sign(LABEL + params)
        return e.SerializeToString()  # "no-keys": a key exchange without keys

    def _session(self, conn):
        try:
            conn.settimeout(30)
            if self.mode == "close":
                return
            if self.mode != "silence":
                write_frame(conn, self._bad_first_frame())
            while conn.recv(1024):
                pass
        except OSError:
            pass
        finally:
            conn.close()


class HttpProxyAnswers:
    """The rendezvous server's side of API requests carried through it: each sealed
    HttpProxyRequest is kept (`requests`) and answered with the next of `replies`, a
    list of (status, body bytes, error text), "other" (an envelope of another
    kind) or "silent" (no answer at all), or closes the connection when the list is
    spent. Another kind of envelope
    is answered with a blob message."""

    def __init__(self, pb, replies):
        self.pb = pb
        self.replies = list(replies)
        self.requests = []

    def __call__(self, plain):
        envelope = self.pb.RendezvousEnvelope()
        envelope.ParseFromString(plain)
        out = self.pb.RendezvousEnvelope()
        if envelope.WhichOneof("member") == "http_proxy_request":
            self.requests.append(envelope.http_proxy_request)
            if not self.replies:
                return None
            reply = self.replies.pop(0)
        else:
            reply = "other"
        if reply == "silent":
            return SILENT
        if reply == "other":
            out.blob_message.blob_1 = b"?"
            return out.SerializeToString()
        status, body, error = reply
        response = out.http_proxy_response
        response.status, response.body, response.error = status, body, error
        return out.SerializeToString()
