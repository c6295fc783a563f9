"""tinyproxy as an HTTP CONNECT proxy on a free loopback port, optionally with Basic
credentials (it then answers 407 without them and 401 with wrong ones). Its log file
tells which CONNECT requests it served."""
import os
import tempfile

from harness import free_port, start_peer

TINYPROXY = "/usr/bin/tinyproxy"


def start_with_log(test, user=None, password=None):
    """Starts tinyproxy for the test; gives its port and a function that reads its log."""
    directory = tempfile.mkdtemp(prefix="tinyproxy-")
    os.chmod(directory, 0o777)  # it writes its pid and log files after dropping to nobody
    port = free_port()
    conf = os.path.join(directory, "tinyproxy.conf")
    log_path = os.path.join(directory, "tinyproxy.log")
    lines = [
        f"Port {port}",
        "Listen 127.0.0.1",
        "Allow 127.0.0.1",
        f"PidFile \"{directory}/tinyproxy.pid\"",
        f"LogFile \"{log_path}\"",
        "User nobody",
        "Group nogroup",
        "LogLevel Info",
        "MaxClients 20",
        "Timeout 30",
    ]
    if user is not None:
        lines.append(f"BasicAuth {user} {password}")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    start_peer(test, [TINYPROXY, "-d", "-c", conf], port, cwd=directory)

    def read_log():
        try:
            with open(log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    return port, read_log


def start(test, user=None, password=None):
    """Starts tinyproxy for the test; gives its port."""
    return start_with_log(test, user, password)[0]
