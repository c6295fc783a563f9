"""dante-server (danted) as a SOCKS5 proxy on a free loopback port, without
authentication; a target that refuses the connection gives reply 5."""
import os
import tempfile

from harness import free_port, start_peer

DANTED = "/usr/sbin/danted"


def start(test):
    """Starts danted for the test; gives its port."""
    directory = tempfile.mkdtemp(prefix="dante-")
    port = free_port()
    conf = os.path.join(directory, "danted.conf")
    with open(conf, "w") as f:
        f.write(f"""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
}}
""")
    start_peer(test, [DANTED, "-f", conf, "-p", os.path.join(directory, "danted.pid")], port,
               cwd=directory)
    return port
