"""coturn's turnserver on a free loopback port, its pid file and log in a temporary
directory of the test, stopped by pid at its end. Two forms:
- `start`: a plain STUN server (no TURN, no TLS) on ::1 and 127.0.0.1: a binding
  request over ::1 gets an IPv6 XOR-MAPPED-ADDRESS back;
- `start_relay`: a TURN relay (UDP and TCP) with long-term credentials u:p in the realm
  "test", relaying on 127.0.0.1 and allowing loopback peers (without that flag nothing
  connects)."""
import os
import tempfile

from harness import free_port, start_peer

TURNSERVER = "/usr/bin/turnserver"
USER, PASSWORD = "u", "p"


def start(test, ipv6="::1"):
    """Starts coturn as a STUN server for the test, listening on `ipv6` (an address of
    the namespace's loopback) and 127.0.0.1; gives its port."""
    directory = tempfile.mkdtemp(prefix="coturn-")
    port = free_port()
    args = [TURNSERVER, "-n", "-S", "-L", ipv6, "-L", "127.0.0.1", "-p", str(port),
            "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout", "--simple-log",
            "--pidfile", os.path.join(directory, "turnserver.pid")]
    start_peer(test, args, port, cwd=directory)
    return port


def start_relay(test):
    """Starts coturn as a TURN relay for the test; gives its port."""
    directory = tempfile.mkdtemp(prefix="coturn-")
    port = free_port()
    args = [TURNSERVER, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            f"--listening-port={port}", "--lt-cred-mech", f"--user={USER}:{PASSWORD}",
            "--realm=test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
            f"--pidfile={os.path.join(directory, 'turnserver.pid')}",
            f"--log-file={os.path.join(directory, 'turnserver.log')}"]
    start_peer(test, args, port, cwd=directory)
    return port
