"""microsocks as a SOCKS5 proxy peer, optionally with a user name and password, on a
free loopback port inside the test's network namespace, stopped by its pid when the
test ends (also on failure).

    proxy = start_microsocks(test, user="u", password="p")
    proxy.port
"""
import subprocess

from harness import free_port, wait_listening

MICROSOCKS = "/usr/bin/microsocks"


class Microsocks:
    def __init__(self, user=None, password=None):
        self.port = free_port()
        args = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(self.port)]
        if user:
            args += ["-u", user, "-P", password]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_listening(self.port):
            self.stop()
            raise RuntimeError("microsocks did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def start_microsocks(test, user=None, password=None):
    proxy = Microsocks(user, password)
    test.addCleanup(proxy.stop)
    return proxy
