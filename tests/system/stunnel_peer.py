"""stunnel4 as an HTTPS proxy: TLS on a free loopback port with the given certificate,
the plain connection handed to a proxy behind it (tinyproxy). Each TLS connection it
accepts is one line of its log, so a test can count the attempts made against it."""
import os
import tempfile
import time

from harness import free_port, start_peer

STUNNEL = "/usr/bin/stunnel4"


class Stunnel:
    def __init__(self, port, log_path):
        self.port = port
        self.log_path = log_path

    def accepted(self):
        """The connections accepted so far."""
        with open(self.log_path, "rb") as f:
            return f.read().count(b"accepted connection from")


def start(test, cert, key, connect_port):
    directory = tempfile.mkdtemp(prefix="stunnel-")
    port = free_port()
    conf = os.path.join(directory, "stunnel.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "foreground = yes",
            f"pid = {directory}/stunnel.pid",
            "debug = notice",
            "[proxy]",
            f"accept = 127.0.0.1:{port}",
            f"connect = 127.0.0.1:{connect_port}",
            f"cert = {cert}",
            f"key = {key}",
        ]) + "\n")
    start_peer(test, [STUNNEL, conf], port, cwd=directory)
    peer = Stunnel(port, os.path.join(directory, f"peer-{port}.log"))
    # start_peer's readiness probe is one accepted connection: wait for its line, so
    # that counts taken from here on are the test's own.
    deadline = time.monotonic() + 5
    while peer.accepted() < 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    return peer
