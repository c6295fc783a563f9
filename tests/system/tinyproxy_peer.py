"""tinyproxy as an HTTP proxy peer: its configuration in the test's directory, on a
free loopback port inside the test's network namespace, in the foreground, stopped by
its pid when the test ends (also on failure). Its log file tells which CONNECT
requests it served.

    proxy = start_tinyproxy(test, directory)
    proxy.port, proxy.log()
"""
import os
import subprocess

from harness import free_port, wait_listening

TINYPROXY = "/usr/bin/tinyproxy"


class Tinyproxy:
    def __init__(self, directory):
        self.port = free_port()
        self.log_path = os.path.join(directory, "tinyproxy.log")
        config = os.path.join(directory, "tinyproxy.conf")
        with open(config, "w") as f:
            f.write(f"Port {self.port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                    f"LogLevel Info\nLogFile \"{self.log_path}\"\nMaxClients 20\n")
        self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port):
            self.stop()
            raise RuntimeError("tinyproxy did not listen")

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def start_tinyproxy(test, directory):
    proxy = Tinyproxy(directory)
    test.addCleanup(proxy.stop)
    return proxy
