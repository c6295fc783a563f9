"""A fake rendezvous server on loopback (python3-nacl and python3-protobuf, independent
of our code): on each connection it sends a signed key exchange of the chosen
version, opens the client's sealed symmetric key, then answers every sealed frame
with the same envelope sealed back. Version 0 uses the key for both directions;
another version uses the two directional keys the client derives (given by
`stream-key` of vantorel-dev, as the server's own derivation). Runs in a thread of
the test; closed with it.

`answer`, when given, replaces the echo: a callable from the opened frame to the
frame to seal back (None: close the connection), e.g. an `HttpProxyAnswers`."""
import base64
import socket
import struct
import threading

import nacl.bindings
import nacl.public
import nacl.secret
import nacl.signing

from harness import free_port
from net_support import dev

LABEL = b"tvqx-params"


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
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = free_port()
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.sessions += 1
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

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
                args = (sym.hex(), str(self.version), str(kx.version), client_pk.hex(), box_pk.hex())
                # Key 1 is the client's sending key, key 2 its receiving key.
                recv = Cipher(bytes.fromhex(dev("stream-key", args[0], "1", *args[1:]).strip()))
                send = Cipher(bytes.fromhex(dev("stream-key", args[0], "2", *args[1:]).strip()))
            while True:
                plain = recv.open(read_frame(conn))
                reply = self.answer(plain) if self.answer else plain
                if reply is None:
                    break
                write_frame(conn, send.seal(reply))
        except (EOFError, OSError):
            pass
        except Exception as e:  # recorded for the test to show
            self.errors.append(repr(e))
        finally:
            conn.close()


class HttpProxyAnswers:
    """The rendezvous server's side of API requests carried through it: each sealed
    HttpProxyRequest is kept (`requests`) and answered with the next of `replies`, a
    list of (status, body bytes, error text) or "other" (an envelope of another
    kind), or closes the connection when the list is spent. Another kind of envelope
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
        if reply == "other":
            out.blob_message.blob_1 = b"?"
            return out.SerializeToString()
        status, body, error = reply
        response = out.http_proxy_response
        response.status, response.body, response.error = status, body, error
        return out.SerializeToString()
