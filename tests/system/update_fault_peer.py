"""A small HTTPS server (Debian's python3) that serves one file badly, for the download
tests. The first path segment names the fault; a HEAD request gets the status and
headers alone, at once:

    /more/...     200 without a length, the file and one byte more, then the end
    /short/...    200 with the file's length, all of it but its last byte, then the end
    /silence/...  200 with the file's length, then nothing (the connection held 60 s)
    /trickle/...  200 with the file's length, the file in 20 pieces over 40 seconds
    /slow/...     200 with the file's length, then 2 bytes a second until the client goes
    /missing/...  404 Not Found
    /ok/...       the file

    peer = update_fault_peer.start(test, cert, key, path)   # peer.port
Run as a program: update_fault_peer.py PORT CERT KEY FILE.
"""
import os
import sys

from harness import PYTHON, free_port, start_peer

TRICKLE_SECONDS = 40
TRICKLE_PIECES = 20


class FaultPeer:
    def __init__(self, port):
        self.port = port


def start(test, cert, key, path):
    port = free_port()
    start_peer(test, [PYTHON, os.path.abspath(__file__), str(port), cert, key, path], port,
               cwd=os.path.dirname(path))
    return FaultPeer(port)


def serve(port, cert, key, path):
    import http.server
    import socket
    import ssl
    import time

    with open(path, "rb") as f:
        data = f.read()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, with_body):
            fault = self.path.lstrip("/").split("/", 1)[0]
            if fault == "missing":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if fault == "more":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if not with_body:
                return
            if fault == "more":
                self.wfile.write(data + b"+")
            elif fault == "short":
                self.wfile.write(data[:-1])
                self.close_connection = True
            elif fault == "silence":
                self.wfile.flush()
                self.connection.settimeout(60)
                try:
                    self.connection.recv(1)  # until the client gives up
                except OSError:
                    pass
                self.close_connection = True
            elif fault == "slow":
                try:
                    for i in range(0, len(data), 2):
                        self.wfile.write(data[i:i + 2])
                        self.wfile.flush()
                        time.sleep(1)
                except OSError:
                    pass
                self.close_connection = True
            elif fault == "trickle":
                step = -(-len(data) // TRICKLE_PIECES)
                for i in range(0, len(data), step):
                    if i:
                        time.sleep(TRICKLE_SECONDS / TRICKLE_PIECES)
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
            else:
                self.wfile.write(data)

        def do_GET(self):
            self.answer(True)

        def do_HEAD(self):
            self.answer(False)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def finish_request(self, request, client_address):
            # The handshake runs on the connection's own thread.
            try:
                request = context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
            super().finish_request(request, client_address)

    Server(("127.0.0.1", port), Handler).serve_forever()


if __name__ == "__main__":
    serve(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4])
