"""coturn's turnserver as a TURN relay on a free loopback port (UDP and TCP), long-term
credentials u:p in the realm "test", relaying on 127.0.0.1 and allowing loopback peers
(without that flag nothing connects)."""
import os
import tempfile

from harness import free_port, start_peer

TURNSERVER = "/usr/bin/turnserver"
USER, PASSWORD = "u", "p"


def start(test):
    """Starts turnserver for the test; gives its port."""
    directory = tempfile.mkdtemp(prefix="coturn-")
    port = free_port()
    args = [TURNSERVER, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            f"--listening-port={port}", "--lt-cred-mech", f"--user={USER}:{PASSWORD}",
            "--realm=test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
            f"--pidfile={os.path.join(directory, 'turnserver.pid')}",
            f"--log-file={os.path.join(directory, 'turnserver.log')}"]
    start_peer(test, args, port, cwd=directory)
    return port
