"""microsocks as a SOCKS5 proxy on a free loopback port, optionally requiring a user
name and password (RFC 1929)."""
import tempfile

from harness import free_port, start_peer

MICROSOCKS = "/usr/bin/microsocks"


def start(test, user=None, password=None):
    """Starts microsocks for the test; gives its port."""
    port = free_port()
    args = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(port)]
    if user is not None:
        args += ["-u", user, "-P", password]
    start_peer(test, args, port, cwd=tempfile.mkdtemp(prefix="microsocks-"))
    return port
