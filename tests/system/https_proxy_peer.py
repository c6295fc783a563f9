"""An HTTPS proxy peer: TLS to the proxy (a leaf of the test's CA), then an HTTP
CONNECT tunnel to the target, relayed byte for byte; on a free loopback port inside
the test's network namespace, in threads of the test process, stopped with the test.
tinyproxy speaks no TLS and stunnel4 is not installed, so this small relay plays it.
It counts accepted connections (also those whose TLS handshake fails) and keeps the
CONNECT targets it served.

    proxy = start_https_proxy(test, cert, key)
    proxy.port, proxy.connections, proxy.targets
"""
import socket
import ssl
import threading

from harness import free_port, wait_listening


class HttpsProxy:
    def __init__(self, cert, key):
        self.port = free_port()
        self.connections = 0
        self.targets = []
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(16)
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()
        if not wait_listening(self.port):
            raise RuntimeError("HTTPS proxy did not listen")

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(10)
            conn = self.context.wrap_socket(raw, server_side=True)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode()
            method, target, _ = line.split(" ", 2)
            if method != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            self.targets.append(target)
            host, port = target.rsplit(":", 1)
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threading.Thread(target=self._pipe, args=(upstream, conn), daemon=True).start()
            self._pipe(conn, upstream)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            raw.close()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def stop(self):
        self.stopped = True
        self.listener.close()


def start_https_proxy(test, cert, key):
    proxy = HttpsProxy(cert, key)
    test.addCleanup(proxy.stop)
    return proxy
