"""Python capture fixtures on loopback: a scripted peer that reads what the client
sends step by step (an exact byte count, or up to a delimiter), answers each step with
fixed bytes, then records everything else until the client closes. It plays a target
server behind a proxy (no steps, an answer sent at once) and misbehaving or exact
HTTP CONNECT and SOCKS5 proxies. Runs in a thread of the test; closed with it."""
import threading

from loopback_listener import LoopbackListener


class Scripted:
    def __init__(self, test, steps=(), greeting=b"", close_after=False, host="127.0.0.1"):
        self.steps = list(steps)
        self.greeting = greeting
        self.close_after = close_after
        self.sessions = []  # per connection: {"peer": (host, port), "steps": [...], "rest": bytes}
        self.done = threading.Event()
        self.listener = LoopbackListener(test, self._session, host)
        self.port = self.listener.port

    def _session(self, conn, peer):
        session = {"peer": peer, "steps": [], "rest": b""}
        self.sessions.append(session)
        buf = b""
        try:
            conn.settimeout(20)
            if self.greeting:
                conn.sendall(self.greeting)
            for want, reply in self.steps:
                while True:
                    if isinstance(want, int) and len(buf) >= want:
                        got, buf = buf[:want], buf[want:]
                        break
                    if isinstance(want, bytes) and want in buf:
                        end = buf.index(want) + len(want)
                        got, buf = buf[:end], buf[end:]
                        break
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                session["steps"].append(got)
                conn.sendall(reply)
            if self.close_after:
                return
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                buf += chunk
        except (OSError, EOFError):
            pass
        finally:
            session["rest"] = buf
            conn.close()
            self.done.set()


def target(test, answer=b"", host="127.0.0.1"):
    """A server behind the proxy: sends `answer` at once, records what arrives."""
    return Scripted(test, greeting=answer, host=host)


def http_proxy(test, reply, close_after=False):
    """A CONNECT proxy that reads the request header and answers `reply`."""
    return Scripted(test, steps=[(b"\r\n\r\n", reply)], close_after=close_after)


def socks5_proxy(test, steps):
    """A SOCKS5 proxy playing the given (bytes to read, bytes to answer) steps."""
    return Scripted(test, steps=steps)
