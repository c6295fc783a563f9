"""Shared helpers of the system tests: where the binaries are, running them, and a
sandbox for tests that need the fixed system paths.

A test file whose tests need fixed paths ("/tmp/{app}-service", "/Library/...",
"/var/root", ...) calls main(sandbox=True) and derives its cases from SandboxTest:

- the file re-runs itself under `unshare -m --propagation private`, so every mount it
  makes is its own;
- there it changes root into an overlay of the machine's root file system (writes land
  in memory, so missing mount points such as /Library can be made), with the
  machine's other mounts (/proc, /dev, /sys, ...) bound in;
- each test gets fresh tmpfs mounts over /tmp, /Library, /Applications, /var/run,
  /var/root and HOME (= /var/root, root's home on the product's platform);
- the console user is whom systemd-logind names: play_logind(...) lays out the
  files it publishes (and sd-login reads) on a tmpfs at /run/systemd; without it
  /run/systemd is missing (no logind runs) and the owner of /dev/console counts;
- as_user(uid) gives the command prefix that runs a peer under another user id;
- start_fake_server() puts a server that is not ours on a socket path;
- main(sandbox=True, network=True) adds a network namespace of its own with only the
  loopback interface up (no packet leaves it); main(..., pid=True) adds a PID
  namespace with Debian's tini as its init (for tests whose programs kill processes
  or leave orphans);
- private_file(path, data) binds a file of the test's own over a system file
  (/etc/hosts, a CA bundle), for the test's duration;
- free_port() gives a loopback TCP port nobody listens on; wait_listening(port) waits
  until a peer listens on it.

Server runs `serve POSTFIX` of a binary and gathers its log lines; frame() makes one
IPC frame.

Nothing outside the namespace is touched. The tests run as root.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("VANTOREL_BIN", os.path.join(os.path.dirname(__file__), "../../build/asan"))

SANDBOX_ENV = "VANTOREL_SANDBOX"
FIXED_PATHS = ("/tmp", "/Library", "/Applications", "/var/run", "/var/root")
HOME = "/var/root"
KEPT_BUILD = "/.vantorel-build"  # the build tree, inside the sandbox
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
KEPT_SOURCE = "/.vantorel-source"  # the source tree (resources, fixtures), inside the sandbox
UNSHARE = "/usr/bin/unshare"
TINI = "/usr/bin/tini"
IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
NETWORK_ENV = "VANTOREL_SANDBOX_NET"
PID_ENV = "VANTOREL_SANDBOX_PID"
MOUNT = "/usr/bin/mount"
UMOUNT = "/usr/bin/umount"
SETPRIV = "/usr/bin/setpriv"
PYTHON = "/usr/bin/python3"  # Debian's, a black-box client that is not ours


OBJCOPY = "/usr/bin/objcopy"


def binary(name):
    """Path of a built program, e.g. binary("vantorel-dev")."""
    for sub in ("tools/vantorel-dev", "Vantorel.app/Contents/MacOS", "src", ""):
        path = os.path.join(BIN, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise FileNotFoundError(name)


def program_modules(program):
    """The modules a built program finds beside itself (real files, links followed)."""
    directory = os.path.dirname(os.path.realpath(program))
    found = (os.path.realpath(os.path.join(directory, f)) for f in os.listdir(directory)
             if f.startswith("libvantorel_") and f.endswith(".so"))
    return sorted(path for path in found if os.path.isfile(path))


def run(args, stdin=b"", env=None, timeout=60):
    """Runs a program to its end; gives (status, stdout bytes, stderr bytes)."""
    p = subprocess.run(args, input=stdin, capture_output=True, env=env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def as_user(uid, gid=None):
    """The command prefix that runs a program with these user and group ids."""
    gid = uid if gid is None else gid
    return [SETPRIV, f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


def wait_for(predicate, timeout=20.0, interval=0.02):
    """Polls until predicate() is true; gives its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def frame(payload):
    """One frame of the IPC wire form: the length header, then the payload."""
    n = len(payload)
    if n < 0x40:
        return bytes([n << 2]) + payload
    return ((n << 2) | 1).to_bytes(2, "little") + payload


class Server:
    """A running `EXE serve POSTFIX` (vantorel-dev or a copy), its log lines gathered
    from standard error."""

    def __init__(self, exe, postfix="_service"):
        env = dict(os.environ, VANTOREL_LOG="trace")
        self.proc = subprocess.Popen([exe, "serve", postfix], stderr=subprocess.PIPE, env=env)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))

    def log(self):
        return "\n".join(self.lines)

    def matching(self, text):
        return [l for l in self.lines if text in l]

    def wait_log(self, text, timeout=20):
        return wait_for(lambda: self.matching(text), timeout)

    def wait_exit(self, timeout=30):
        status = self.proc.wait(timeout)
        self._reader.join(5)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait_exit()


def mount(*args):
    subprocess.run([MOUNT, *args], check=True)


def _mount_points():
    """The machine's mount points, from the mount table."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            # Mount points escape blanks and the like as octal.
            point = line.split()[4].encode().decode("unicode_escape")
            points.append(point)
    return points


def _enter_sandbox_root():
    """Changes root into an in-memory overlay of the root file system (call once,
    inside the private mount namespace)."""
    scratch = "/tmp"
    if os.environ.get(PID_ENV) == "1":
        # The machine's /proc shows the machine's processes: this namespace gets its own.
        mount("-t", "proc", "proc", "/proc")
    # Held open: a build tree below /tmp is hidden by the scratch mount next.
    build_fd = os.open(os.path.abspath(BIN), os.O_RDONLY | os.O_DIRECTORY)
    source_fd = os.open(SOURCE, os.O_RDONLY | os.O_DIRECTORY)
    mount("-t", "tmpfs", "-o", "mode=0700", "vantorel-sandbox", scratch)
    upper, work, root = (os.path.join(scratch, d) for d in ("upper", "work", "root"))
    for d in (upper, work, root):
        os.mkdir(d)
    mount("-t", "overlay", "-o", f"lowerdir=/,upperdir={upper},workdir={work}", "overlay", root)
    # The overlay shows the root file system alone: bind the other mounts back in,
    # the outermost ones with everything below them.
    outer = []
    for point in sorted(set(_mount_points())):
        if point == "/" or point == scratch or point.startswith(scratch + "/"):
            continue
        if any(point.startswith(o.rstrip("/") + "/") for o in outer):
            continue
        outer.append(point)
    for point in outer:
        target = root + point
        if os.path.isdir(point):
            os.makedirs(target, exist_ok=True)
        elif not os.path.exists(target):
            open(target, "a").close()
        mount("--rbind", point, target)
    # A build or source tree below a fixed path (a clone in /tmp, say) would vanish
    # under the tests' fresh mounts: keep both reachable, to be bound back in after
    # each mount.
    os.makedirs(root + KEPT_BUILD, exist_ok=True)
    mount("--rbind", f"/proc/{os.getpid()}/fd/{build_fd}", root + KEPT_BUILD)
    os.close(build_fd)
    os.makedirs(root + KEPT_SOURCE, exist_ok=True)
    mount("--rbind", f"/proc/{os.getpid()}/fd/{source_fd}", root + KEPT_SOURCE)
    os.close(source_fd)
    cwd = os.getcwd()
    os.chroot(root)
    os.chdir(cwd if os.path.isdir(cwd) else "/")
    if os.environ.get(NETWORK_ENV) == "1":
        subprocess.run([IP, "link", "set", "lo", "up"], check=True)


def in_sandbox():
    return os.environ.get(SANDBOX_ENV) == "1"


# A server that is not ours: answers every request with the given bytes, after a
# delay, then closes; with no bytes it never answers and holds the connection a while.
# With a user id it drops root between bind and listen (the credentials a client sees).
FAKE_SERVER = r"""
import os, socket, sys, time
path, reply, uid, delay = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_UNIX)
s.bind(path)
if uid:
    os.setuid(uid)
s.listen(8)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(2)
    try:
        if c.recv(65536):
            if not reply:
                time.sleep(3)
            time.sleep(delay)
            c.sendall(reply)
    except OSError:
        pass
    c.close()
"""


LOGIND_RUNTIME = "/run/systemd"


class LogindSession:
    """One session as logind publishes it: its id, its user, its seat, active or not."""

    def __init__(self, id, uid, seat="seat0", active=True):
        self.id, self.uid, self.seat, self.active = str(id), uid, seat, active


def user_name_or_id(uid):
    """The login name of a user id, or the id itself when it has no entry."""
    import pwd
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def _write_logind_file(name, fields):
    """One of logind's state files: a comment line, then KEY=VALUE lines."""
    with open(os.path.join(LOGIND_RUNTIME, name), "w") as f:
        f.write("# This is private data. Do not parse.\n")
        for key, value in fields:
            f.write(f"{key}={value}\n")


class SandboxTest(unittest.TestCase):
    """A test case with fresh fixed system paths (see the module's text)."""

    def setUp(self):
        if not in_sandbox():
            self.skipTest("runs only inside the sandbox (main(sandbox=True))")
        for path in FIXED_PATHS:
            self.mount_tmpfs(path, mode="1777" if path == "/tmp" else "0755")
        self.home = HOME
        self.addCleanup(os.environ.__setitem__, "HOME", os.environ.get("HOME", ""))
        os.environ["HOME"] = self.home

    def mount_tmpfs(self, path, mode="0755"):
        os.makedirs(path, exist_ok=True)
        mount("-t", "tmpfs", "-o", f"mode={mode}", "vantorel-test", path)
        self.addCleanup(subprocess.run, [UMOUNT, "-l", path], check=True)
        # The source tree first: a build tree inside it comes along.
        for kept, tree in ((KEPT_SOURCE, SOURCE), (KEPT_BUILD, os.path.abspath(BIN))):
            if tree == path or tree.startswith(path.rstrip("/") + "/"):
                os.makedirs(tree, exist_ok=True)
                mount("--rbind", kept, tree)

    def play_logind(self, *sessions):
        """Plays systemd-logind with these sessions, each a LogindSession: a fresh tmpfs
        at /run/systemd holding seats/ (seat0 always), sessions/ and users/ as logind
        writes them. The active session of seat0 is the console user's."""
        mount_point = LOGIND_RUNTIME
        self.mount_tmpfs(mount_point)
        for d in ("seats", "sessions", "users"):
            os.mkdir(os.path.join(mount_point, d))
        seats = {"seat0": []}
        users = {}
        for session in sessions:
            seats.setdefault(session.seat, []).append(session)
            users.setdefault(session.uid, []).append(session)
            _write_logind_file(f"sessions/{session.id}", [
                ("UID", session.uid), ("USER", user_name_or_id(session.uid)),
                ("ACTIVE", int(session.active)), ("IS_DISPLAY", int(session.active)),
                ("STATE", "active" if session.active else "online"), ("REMOTE", 0),
                ("TYPE", "x11"), ("ORIGINAL_TYPE", "x11"), ("CLASS", "user"),
                ("SCOPE", f"session-{session.id}.scope"), ("SEAT", session.seat),
                ("VTNR", 2), ("DISPLAY", ":0")])
        for seat, on_seat in seats.items():
            fields = [("IS_SEAT0", int(seat == "seat0")), ("CAN_MULTI_SESSION", 1),
                      ("CAN_TTY", int(seat == "seat0")), ("CAN_GRAPHICAL", 1)]
            active = [x for x in on_seat if x.active]
            if active:
                fields += [("ACTIVE", active[0].id), ("ACTIVE_UID", active[0].uid)]
            if on_seat:
                fields += [("SESSIONS", " ".join(x.id for x in on_seat)),
                           ("UIDS", " ".join(str(x.uid) for x in on_seat))]
            _write_logind_file(f"seats/{seat}", fields)
        for uid, own in users.items():
            active = [x for x in own if x.active]
            _write_logind_file(f"users/{uid}", [
                ("NAME", user_name_or_id(uid)), ("STATE", "active" if active else "online"),
                ("STOPPING", "no"), ("RUNTIME", f"/run/user/{uid}"),
                ("SERVICE", f"user@{uid}.service"),
                ("SESSIONS", " ".join(x.id for x in own)),
                ("SEATS", " ".join(sorted({x.seat for x in own}))),
                ("ACTIVE_SESSIONS", " ".join(x.id for x in active)),
                ("ACTIVE_SEATS", " ".join(sorted({x.seat for x in active})))])

    def set_console_user(self, uid):
        """logind with one active session of `uid` on seat0."""
        self.play_logind(LogindSession("2", uid))

    def private_dir(self, mode=0o755):
        """A directory of its own below /tmp that every user may enter."""
        path = tempfile.mkdtemp(prefix="vantorel-")
        os.chmod(path, mode)
        return path

    def start_fake_server(self, path, reply, uid=0, user=None, delay=0.0):
        """FAKE_SERVER on `path` (see there), run as `user` when given; ended with the test."""
        prefix = as_user(user) if user is not None else []
        proc = subprocess.Popen(prefix + [PYTHON, "-c", FAKE_SERVER, path, reply.hex(), str(uid), str(delay)],
                                stdout=subprocess.PIPE)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), b"ready")
        return proc

    def private_file(self, path, data, mode=0o644):
        """Binds a file holding `data` over `path` (which must exist) until the test ends."""
        fd, source = tempfile.mkstemp(prefix="private-", dir="/var/run")
        with os.fdopen(fd, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(source, mode)
        mount("--bind", source, path)
        self.addCleanup(subprocess.run, [UMOUNT, "-l", path], check=True)
        return source

    def copy_binary(self, source, directory, name, owner=0, modules=True):
        """A copy of a program under another name (the names decide peer checks),
        without its debugging sections: the sanitizer builds' programs are large, and
        the bundles of several tests side by side live in memory (tmpfs). The modules
        beside the program (what it loads on first use) come beside the copy too,
        unless modules=False."""
        target = os.path.join(directory, name)
        self._strip_copy(source, target)
        os.chmod(target, 0o755)
        os.chown(target, owner, owner)
        if modules:
            for module in program_modules(source):
                copy = os.path.join(directory, os.path.basename(module))
                if not os.path.exists(copy):
                    self._strip_copy(module, copy)
                    os.chown(copy, owner, owner)
        return target

    @staticmethod
    def _strip_copy(source, target):
        if subprocess.run([OBJCOPY, "--strip-debug", source, target]).returncode != 0:
            shutil.copy(source, target)


def free_port(family=None):
    """A TCP port on loopback that is free now (the caller binds it soon after)."""
    import socket
    with socket.socket(family or socket.AF_INET) as s:
        s.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20.0):
    """Waits until a TCP socket of this network namespace listens on `port` (read from
    the kernel's tables, so the peer sees no probe connection)."""
    def listening():
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        # local address "HEX:PORT", state 0A = LISTEN
                        if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                            return True
            except FileNotFoundError:
                pass
        return False
    return wait_for(listening, timeout)


def wait_accepting(port, host="127.0.0.1", timeout=10.0, proc=None):
    """Waits until something accepts TCP connections on host:port; False when the
    time runs out or `proc` (the server being started) has ended first."""
    import socket

    def accepting():
        if proc is not None and proc.poll() is not None:
            return True
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            return False

    return wait_for(accepting, timeout=timeout) and (proc is None or proc.poll() is None)


def stop_process(proc, timeout=5.0):
    """Ends a started program by its pid: SIGTERM, then SIGKILL after `timeout`."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_peer(test, args, port, host="127.0.0.1", cwd=None, stop_timeout=5.0, **popen):
    """Starts a peer program (not ours) that listens on host:port, waits until it
    accepts, and stops it by its pid when the test ends (also on failure). Its
    standard error goes to a file beside its configuration, shown when it fails to
    start."""
    log_path = os.path.join(cwd or tempfile.gettempdir(), f"peer-{port}.log")
    log = open(log_path, "wb")
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            cwd=cwd, **popen)
    test.addCleanup(log.close)
    test.addCleanup(stop_process, proc, stop_timeout)
    if not wait_accepting(port, host, proc=proc):
        with open(log_path, "rb") as f:
            test.fail(f"{args[0]} did not start: {f.read().decode(errors='replace')}")
    return proc


def main(sandbox=False, network=False, pid=False):
    """Runs the file's tests; with sandbox=True inside the sandbox, with network=True
    also in a network namespace of its own (loopback only), with pid=True in a PID
    namespace under tini."""
    if sandbox and not in_sandbox():
        env = dict(os.environ, **{SANDBOX_ENV: "1"})
        args = [UNSHARE, "-m", "--propagation", "private"]
        if network:
            args.append("-n")
            env[NETWORK_ENV] = "1"
        if pid:
            args += ["-p", "--fork"]
            env[PID_ENV] = "1"
        args += [TINI, "-s", "--"] if pid else []
        args += [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
        os.execve(UNSHARE, args, env)
    if sandbox:
        _enter_sandbox_root()
    unittest.main(verbosity=2)


# The test tree verifies custom-client files with the public key of this seed.
TEST_CUSTOM_CLIENT_SEED = b"\x01" * 32


def custom_client_text(config):
    """A custom-client file's text: the JSON of `config`, signed with the test tree's key."""
    import base64
    import json
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.from_private_bytes(TEST_CUSTOM_CLIENT_SEED)
    data = json.dumps(config).encode()
    return base64.b64encode(key.sign(data) + data).decode()


def write_bundle_files(bundle, app_name=None, bundle_id=None):
    """Gives a bundle a custom-client file naming the application and an Info.plist
    with the bundle identifier (each only when given)."""
    import plistlib
    os.makedirs(os.path.join(bundle, "Contents", "Resources"), exist_ok=True)
    if app_name is not None:
        with open(os.path.join(bundle, "Contents", "Resources", "custom.txt"), "w") as f:
            f.write(custom_client_text({"app-name": app_name}))
    if bundle_id is not None:
        with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": bundle_id}, f)
