"""`openssl s_server` as a TLS peer: serves one certificate on a free loopback port
inside the test's network namespace (-www answers a GET with a status page), and is
stopped by its pid when the test ends, also on failure.

    peer = start_s_server(test, cert, key)
    peer.port, peer.address                  # 127.0.0.1 and the port
"""
import subprocess

from harness import free_port, wait_listening

OPENSSL = "/usr/bin/openssl"


class SServer:
    def __init__(self, cert, key, extra_args=()):
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.proc = subprocess.Popen(
            [OPENSSL, "s_server", "-accept", self.address, "-cert", cert, "-key", key,
             "-www", "-quiet", *extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_listening(self.port):
            self.stop()
            raise RuntimeError(f"openssl s_server did not listen on {self.address}: {self.stderr()}")

    def stderr(self):
        return self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


def start_s_server(test, cert, key, extra_args=()):
    """An s_server for this test case, stopped with it."""
    peer = SServer(cert, key, extra_args)
    test.addCleanup(peer.stop)
    return peer
