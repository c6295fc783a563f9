"""A fake API server: Python's http.server over TLS (a leaf of the test's CA) or plain
HTTP, on a free loopback port inside the test's network namespace, in a thread of the
test process. It counts accepted connections (also those whose TLS handshake fails)
and complete requests, keeps each request's method, path, headers and body, and
answers every request with the status and body set on it.

    api = start_fake_api(test, cert, key)          # cert=None: plain HTTP
    api.url("/api/x"), api.connections, api.requests, api.seen
    api.status, api.body = 502, b"bad gateway"
"""
import http.server
import socket
import ssl
import threading

from harness import free_port, wait_listening


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self, with_body=True):
        api = self.server.api
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        api.seen.append((self.command, self.path, dict(self.headers), body))
        api.requests += 1
        self.send_response(api.status)
        self.send_header("Content-Length", str(len(api.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if with_body:
            self.wfile.write(api.body)
        self.close_connection = True

    def do_POST(self):
        self._answer()

    def do_GET(self):
        self._answer()

    def do_HEAD(self):
        self._answer(with_body=False)

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        conn, addr = self.socket.accept()
        self.api.connections += 1
        if self.api.context is not None:
            conn.settimeout(10)
            try:
                conn = self.api.context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                raise OSError("TLS handshake failed")
        return conn, addr


class FakeApi:
    def __init__(self, cert=None, key=None):
        self.port = free_port()
        self.connections = 0
        self.requests = 0
        self.seen = []
        self.status, self.body = 200, b'{"ok":true}'
        self.context = None
        if cert:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self.server = _Server(("127.0.0.1", self.port), _Handler, bind_and_activate=False)
        self.server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.server_bind()
        self.server.server_activate()
        self.server.api = self
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()
        if not wait_listening(self.port):
            self.stop()
            raise RuntimeError("fake API server did not listen")

    def url(self, path="/", host="127.0.0.1"):
        return f"{'https' if self.context else 'http'}://{host}:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def start_fake_api(test, cert=None, key=None):
    """A fake API server for this test case, stopped with it."""
    api = FakeApi(cert, key)
    test.addCleanup(api.stop)
    return api
