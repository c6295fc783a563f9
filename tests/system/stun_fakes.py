"""Small STUN servers on a UDP port of ::1 (or another address of the loopback) that misbehave on purpose: one that never
answers, one that answers with an IPv4 address, one that answers late (only from
its n-th request on) and one that answers with an error. Each records the requests
it got; the responses are written out here field by field (RFC 5389)."""
import socket
import struct
import threading
import time

COOKIE = 0x2112A442


def _attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + bytes(-len(value) % 4)


def xor_mapped_ipv4(request, address, port):
    packed = bytes(a ^ b for a, b in zip(socket.inet_aton(address), struct.pack("!I", COOKIE)))
    return _attribute(0x0020, struct.pack("!BBH", 0, 1, port ^ (COOKIE >> 16)) + packed)


def xor_mapped_ipv6(request, address, port):
    mask = request[4:20]
    packed = bytes(a ^ b for a, b in zip(socket.inet_pton(socket.AF_INET6, address), mask))
    return _attribute(0x0020, struct.pack("!BBH", 0, 2, port ^ (COOKIE >> 16)) + packed)


def error_code(code, reason):
    return _attribute(0x0009, struct.pack("!HBB", 0, code // 100, code % 100) + reason.encode())


def response(request, kind, attributes):
    body = b"".join(attributes)
    return struct.pack("!HH", kind, len(body)) + request[4:20] + body


def software(request):
    """The SOFTWARE attribute of a request, None without one."""
    at = 20
    while at + 4 <= len(request):
        kind, length = struct.unpack("!HH", request[at:at + 4])
        if kind == 0x8022:
            return request[at + 4:at + 4 + length].decode()
        at += 4 + length + (-length % 4)
    return None


class StunFake:
    """mode: "silent", "ipv4", "late" (answers from request number `answer_from` on, with
    the sender's IPv6 address) or "error"; `delay` seconds before each answer; `host`
    the address it listens on."""

    def __init__(self, test, mode, answer_from=0, delay=0.0, host="::1"):
        self.mode = mode
        self.answer_from = answer_from
        self.delay = delay
        self.requests = []  # (arrival time, bytes)
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.05)
        self.stopped = False
        self.port = self.sock.getsockname()[1]
        self.text = f"[{host}]:{self.port}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def close(self):
        self.stopped = True
        self.thread.join(5)
        self.sock.close()

    def _answer(self, request, sender):
        if self.mode == "silent":
            return None
        if self.mode == "ipv4":
            return response(request, 0x0101, [xor_mapped_ipv4(request, "192.0.2.1", 4000)])
        if self.mode == "error":
            return response(request, 0x0111, [error_code(400, "Bad Request")])
        if len(self.requests) > self.answer_from:
            return response(request, 0x0101, [xor_mapped_ipv6(request, sender[0], sender[1])])
        return None

    def _serve(self):
        while not self.stopped:
            try:
                request, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.requests.append((time.monotonic(), request))
            answer = self._answer(request, sender)
            if answer is not None:
                time.sleep(self.delay)
                try:
                    self.sock.sendto(answer, sender)
                except OSError:
                    return
