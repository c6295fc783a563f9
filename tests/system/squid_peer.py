"""squid as an HTTP CONNECT proxy on a free loopback port, everything it writes (pid,
logs, core files) inside the test's temporary directory, no disk cache."""
import os
import shutil
import tempfile

from harness import free_port, start_peer

SQUID = "/usr/sbin/squid"


def start(test):
    """Starts squid (foreground, -N) for the test; gives its port."""
    directory = tempfile.mkdtemp(prefix="squid-")
    shutil.chown(directory, "proxy", "proxy")
    port = free_port()
    conf = os.path.join(directory, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""http_port 127.0.0.1:{port}
cache_effective_user proxy
visible_hostname vantorel-test
pid_filename {directory}/squid.pid
cache_log {directory}/cache.log
access_log {directory}/access.log
coredump_dir {directory}
netdb_filename none
pinger_enable off
cache deny all
shutdown_lifetime 0 seconds
max_filedescriptors 1024
acl local src 127.0.0.1/32
http_access allow local
http_access deny all
""")
    start_peer(test, [SQUID, "-N", "-f", conf], port, cwd=directory)
    return port
