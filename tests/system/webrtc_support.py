"""Driving `vantorel-dev net` over WebRTC in a test: a session that stays open while
its lines are answered, candidates gathered as they come, and the exchange of
endpoints and candidates between two peers."""
import os
import queue
import subprocess
import tempfile
import threading
import time

from harness import IP, binary, stop_process

DEV = binary("vantorel-dev")
PYTHON = "/usr/bin/python3"  # Debian's, with python3-aiortc
AIORTC_PEER = [PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)), "aiortc_peer.py")]
ICE = "stun:127.0.0.1:3478"  # nobody answers there: host candidates only


def loopback_addresses():
    """Adds 127.0.0.2 to lo (a peer that skips 127.0.0.1 has an address to use)."""
    subprocess.run([IP, "addr", "add", "127.0.0.2/8", "dev", "lo"], check=False,
                   capture_output=True)


def udp_sockets(pid):
    """The number of UDP sockets the process holds open."""
    inodes = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                inodes.add(line.split()[9])
    n = 0
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            n += 1
    return n


class NetSession:
    """One `vantorel-dev net` process; lines go in with send(), answers come out of
    expect(). "candidate ..." and "end-of-candidates" lines are kept apart."""

    def __init__(self, test, settings=None, log="info", argv=None):
        env = {k: v for k, v in os.environ.items() if k != "VANTOREL_DEV_SETTINGS"}
        env["HOME"] = tempfile.mkdtemp(prefix="net-home-")
        env["VANTOREL_LOG"] = log
        settings = dict({"ice-servers": ICE}, **(settings or {}))
        fd, path = tempfile.mkstemp(prefix="net-settings-")
        with os.fdopen(fd, "w") as f:
            f.write("".join(f"OVERWRITE_SETTINGS {k}={v}\n" for k, v in settings.items()))
        env["VANTOREL_DEV_SETTINGS"] = path
        self.err_path = path + ".err"
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(argv or [DEV, "net"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._err, env=env)
        self.lines = queue.Queue()
        self.candidates = []
        self.candidates_done = threading.Event()
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        test.addCleanup(self.close)

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            if line.startswith("candidate {"):
                with self._cv:
                    self.candidates.append(line[len("candidate "):])
                    self._cv.notify_all()
            elif line == "end-of-candidates":
                self.candidates_done.set()
                with self._cv:
                    self._cv.notify_all()
            else:
                self.lines.put(line)
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def expect(self, timeout=30):
        """The next answer line (None at the end of the output)."""
        return self.lines.get(timeout=timeout)

    def ask(self, line, timeout=30):
        self.send(line)
        return self.expect(timeout)

    def connect(self, target="-", ms=20000, relay=False):
        """webrtc-connect: gives {"connected": .., "endpoint": .., "key": .., "settings": ..}."""
        first = self.ask(f"webrtc-connect {target} {ms}" + (" relay" if relay else ""))
        if not first.startswith("connected"):
            return {"connected": first}
        out = {"connected": first}
        for name in ("endpoint", "key", "settings"):
            line = self.expect()
            assert line.startswith(name + " "), line
            out[name] = line[len(name) + 1:]
        return out

    def wait_candidates(self, timeout=20):
        """All local candidates, once gathering has ended."""
        assert self.candidates_done.wait(timeout), "gathering did not end"
        with self._cv:
            return list(self.candidates)

    def log(self):
        self._err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def udp_sockets(self):
        return udp_sockets(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)
        self.proc.stdout.close()
        self._err.close()


def give_candidates(src_candidates, dst):
    """Hands each candidate text to a NetSession as its remote candidate."""
    for c in src_candidates:
        answer = dst.ask("candidate " + c)
        assert answer == "candidate added", answer


def wait_state(session, want, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        line = session.ask("state")
        if line.startswith("state " + want) or time.monotonic() > deadline:
            return line
        time.sleep(0.05)


def connect_pair(test, offerer, answerer, offer_target="-", dispatch=False, relay=False, settle=1.0):
    """Offer on `offerer`, answer on `answerer` (through `connect` when dispatch),
    exchange the answer and the candidates gathered within `settle` seconds; gives
    the two connect answers."""
    a = offerer.connect(offer_target, relay=relay)
    test.assertTrue(a["connected"].startswith("connected WebRtc"), a)
    if dispatch:
        first = answerer.ask(f"connect {a['endpoint']} 20000")
        test.assertEqual(first, "connected WebRtc local=0.0.0.0:0")
        b = {"connected": first}
        for name in ("endpoint", "key", "settings"):
            line = answerer.expect()
            b[name] = line[len(name) + 1:]
    else:
        b = answerer.connect(a["endpoint"], relay=relay)
    test.assertTrue(b["connected"].startswith("connected WebRtc"), b)
    test.assertEqual(offerer.ask("answer " + b["endpoint"]), "answer applied")
    time.sleep(settle)
    give_candidates(list(offerer.candidates), answerer)
    give_candidates(list(answerer.candidates), offerer)
    return a, b


SIZES = (0, 1, 60000, 60001, 120001, 1 << 20)


def pattern_sha(n, seed):
    import hashlib
    return hashlib.sha256(bytes((i + seed) % 251 for i in range(n))).hexdigest()


def carry_all_sizes(test, x, y):
    """Every size from x to y and back, each checked by its digest."""
    for n in SIZES:
        for src, dst, seed in ((x, y, 7), (y, x, 11)):
            test.assertEqual(src.ask(f"send-pattern {n} {seed}", timeout=60), "sent")
            test.assertEqual(dst.ask("next-sha", timeout=60), f"frame {n} {pattern_sha(n, seed)}")
