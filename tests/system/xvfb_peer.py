"""An X server for the display and input tests: Debian's Xvfb, started inside the
test's namespaces (its sockets live in the test's own /tmp and network namespace),
with the display number it chose read from -displayfd; stopped by its pid at the end
of the test, also on failure.

-noreset keeps the server (and its gamma ramps) as they are when the last client
leaves. A fresh Xvfb's ramps read all zero: tests write identity ramps first
(witness("identity")).

witness(...) runs the test tool x11-witness (tests/system/x11_witness.cpp) on the
server; xrandr(...) runs Debian's xrandr there, xinput(...) Debian's xinput (another
client changing the input devices), setxkbmap(...) Debian's setxkbmap.
Listener is the witness listening to the input events; DevTool a `vantorel-dev`
command that answers one line per command line.
"""
import os
import select
import subprocess
import threading
import time

import harness

XVFB = "/usr/bin/Xvfb"
XRANDR = "/usr/bin/xrandr"
XINPUT = "/usr/bin/xinput"
SETXKBMAP = "/usr/bin/setxkbmap"
TWO_SCREENS = ((1280, 800), (1024, 768))


class Xvfb:
    def __init__(self, directory, screens=TWO_SCREENS, timeout=20, display=None):
        read_end, write_end = os.pipe()
        args = [XVFB] + ([display] if display else []) + ["-displayfd", str(write_end)]
        for n, (w, h) in enumerate(screens):
            args += ["-screen", str(n), f"{w}x{h}x24"]
        args += ["-noreset", "-nolisten", "tcp"]
        self.log_path = os.path.join(directory, "xvfb.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(args, pass_fds=(write_end,), stdout=log, stderr=log)
        os.close(write_end)
        try:
            number = b""
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError("Xvfb did not start: " + self.log())
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError("Xvfb ended: " + self.log())
                number += chunk
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.display = ":" + number.decode().strip()

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def env(self, **extra):
        return dict(os.environ, DISPLAY=self.display, **extra)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def start(test, screens=TWO_SCREENS, display=None):
    """An Xvfb for this test (stopped when it ends); the directory is the test's /tmp.
    `display` (":N") asks for that display, say a new server after a stopped one."""
    server = Xvfb("/tmp", screens, display=display)
    test.addCleanup(server.stop)
    return server


def witness_path():
    return os.path.abspath(os.path.join(harness.BIN, "tests/system/x11-witness"))


def witness(server, *args, timeout=30):
    """Runs x11-witness on the server; gives its standard output as text."""
    p = subprocess.run([witness_path(), *args], capture_output=True, env=server.env(), timeout=timeout)
    if p.returncode != 0:
        raise RuntimeError(f"x11-witness {args}: {p.stderr.decode(errors='replace')}")
    return p.stdout.decode()


def ramps(server):
    """{name: (size, red, green, blue)} of every online CRTC, the channels as tuples."""
    result = {}
    for line in witness(server, "ramps").splitlines():
        name, size, *channels = line.split(" ")
        result[name] = (int(size),) + tuple(tuple(int(v) for v in c.split(",")) for c in channels)
    return result


def devices(server):
    """{slave device name: name of its master, or "floating"}."""
    return dict(line.split(": ", 1) for line in witness(server, "devices").splitlines())


def xinput(server, *args):
    subprocess.run([XINPUT, *args], check=True, env=server.env(), capture_output=True, timeout=30)


def xrandr(server, *args, check=True):
    subprocess.run([XRANDR, *args], check=check, env=server.env(), capture_output=True, timeout=30)


def setxkbmap(server, *args):
    subprocess.run([SETXKBMAP, *args], check=True, env=server.env(), capture_output=True, timeout=30)


class Listener:
    """The witness listening to the master devices for `ms`."""

    def __init__(self, server, ms):
        self.proc = subprocess.Popen([witness_path(), "listen", str(ms)], stdout=subprocess.PIPE,
                                     env=server.env())
        assert self.proc.stdout.readline() == b"ready\n"

    def events(self):
        out = self.proc.communicate(timeout=30)[0].decode()
        return out.splitlines()


class DevTool(harness.Server):
    """A running `vantorel-dev COMMAND`: ask() sends one command line and gives the
    answer line; standard error's lines are gathered as the server's are. `exe`: a copy
    of the driver to run instead."""

    def __init__(self, command, env, exe=None, server_role=False):
        role = ["--server"] if server_role else []  # a process of the server role
        self.proc = subprocess.Popen([exe or harness.binary("vantorel-dev"), *role, command], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def ask(self, command, timeout=20):
        self.proc.stdin.write(command.encode() + b"\n")
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            raise AssertionError(f"no answer to {command!r}; log: {self.lines}")
        return self.proc.stdout.readline().decode().rstrip("\n")

    def close(self, timeout=20):
        self.proc.stdin.close()
        return self.wait_exit(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
