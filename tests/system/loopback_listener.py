"""A TCP listener on a free loopback port in a thread of the test: each accepted
connection goes to `on_connection(conn, peer)` in a thread of its own. Closed with
the test (the listening socket shut, the accepting thread joined)."""
import socket
import threading

from harness import free_port


class LoopbackListener:
    def __init__(self, test, on_connection, host="127.0.0.1", backlog=8):
        self.on_connection = on_connection
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = free_port()
        self.sock.bind((host, self.port))
        self.sock.listen(backlog)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)

    def _serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.on_connection, args=(conn, peer), daemon=True).start()
