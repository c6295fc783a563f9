"""A WebSocket server of python3-websockets (run under /usr/bin/python3) on a free
loopback port: "/echo" echoes every message (but
"text" is answered with the text "hi", "ping" with a ping and then "pong", "close"
with a close, "late" with "late" half a second later), "/greet" first sends the text
"hi", "/moved" answers 301, "/missing" 404;
with a certificate it speaks wss. Each opening request's headers are logged as one
line "request PATH NAME: VALUE|NAME: VALUE..." to its log."""
import os
import tempfile

from harness import free_port, start_peer

PYTHON = "/usr/bin/python3"

SERVER = r'''
import asyncio, http, ssl, sys
import websockets

port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]

async def process_request(path, headers):
    fields = "|".join(f"{k}: {v}" for k, v in headers.raw_items())
    print(f"request {path} {fields}", flush=True)
    if path == "/moved":
        return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", "/echo")], b""
    if path == "/missing":
        return http.HTTPStatus.NOT_FOUND, [], b"no such place"
    return None

async def echo(ws, path):
    if path == "/greet":
        await asyncio.sleep(0.3)
        await ws.send("hi")
    async for message in ws:
        if message == b"text":
            await ws.send("hi")
        elif message == b"ping":
            await ws.ping()
            await ws.send(b"pong")
        elif message == b"close":
            await ws.close()
        elif message == b"late":
            await asyncio.sleep(0.5)
            await ws.send(b"late")
        else:
            await ws.send(message)

async def main():
    tls = None
    if cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
    async with websockets.serve(echo, "127.0.0.1", port, ssl=tls, process_request=process_request,
                                compression=None):
        await asyncio.Future()

asyncio.run(main())
'''


class WsServer:
    def __init__(self, port, log_path):
        self.port = port
        self.log_path = log_path

    def requests(self):
        with open(self.log_path, "rb") as f:
            return [line.decode() for line in f.read().splitlines() if line.startswith(b"request ")]


def start(test, cert="", key=""):
    directory = tempfile.mkdtemp(prefix="websockets-")
    script = os.path.join(directory, "server.py")
    with open(script, "w") as f:
        f.write(SERVER)
    port = free_port()
    start_peer(test, [PYTHON, script, str(port), cert, key], port, cwd=directory)
    return WsServer(port, os.path.join(directory, f"peer-{port}.log"))
