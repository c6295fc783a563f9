"""coturn as a plain STUN server (no TURN, no TLS) on a free port of ::1 and
127.0.0.1: a binding request over ::1 gets an IPv6 XOR-MAPPED-ADDRESS back. Its
pid file and log stay in a temporary directory of the test."""
import os
import tempfile

from harness import free_port, start_peer

TURNSERVER = "/usr/bin/turnserver"


def start(test):
    """Starts coturn for the test (stopped by pid at its end); gives its port."""
    directory = tempfile.mkdtemp(prefix="coturn-")
    port = free_port()
    args = [TURNSERVER, "-n", "-S", "-L", "::1", "-L", "127.0.0.1", "-p", str(port),
            "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout", "--simple-log",
            "--pidfile", os.path.join(directory, "turnserver.pid")]
    start_peer(test, args, port, cwd=directory)
    return port
