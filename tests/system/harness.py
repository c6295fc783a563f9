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
- set_console_owner(uid) binds a file owned by that user over /dev/console;
- as_user(uid) gives the command prefix that runs a peer under another user id.

Nothing outside the namespace is touched. The tests run as root.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("VANTOREL_BIN", os.path.join(os.path.dirname(__file__), "../../build/asan"))

SANDBOX_ENV = "VANTOREL_SANDBOX"
FIXED_PATHS = ("/tmp", "/Library", "/Applications", "/var/run", "/var/root")
HOME = "/var/root"
KEPT_BUILD = "/.vantorel-build"  # the build tree, inside the sandbox
UNSHARE = "/usr/bin/unshare"
MOUNT = "/usr/bin/mount"
UMOUNT = "/usr/bin/umount"
SETPRIV = "/usr/bin/setpriv"
PYTHON = "/usr/bin/python3"  # Debian's, a black-box client that is not ours


def binary(name):
    """Path of a built program, e.g. binary("vantorel-dev")."""
    for sub in ("tools/vantorel-dev", "Vantorel.app/Contents/MacOS", "src", ""):
        path = os.path.join(BIN, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise FileNotFoundError(name)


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
    # Held open: a build tree below /tmp is hidden by the scratch mount next.
    build_fd = os.open(os.path.abspath(BIN), os.O_RDONLY | os.O_DIRECTORY)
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
    # A build tree below a fixed path (a clone in /tmp, say) would vanish under the
    # tests' fresh mounts: keep it reachable, to be bound back in after each mount.
    os.makedirs(root + KEPT_BUILD, exist_ok=True)
    mount("--rbind", f"/proc/{os.getpid()}/fd/{build_fd}", root + KEPT_BUILD)
    os.close(build_fd)
    cwd = os.getcwd()
    os.chroot(root)
    os.chdir(cwd if os.path.isdir(cwd) else "/")


def in_sandbox():
    return os.environ.get(SANDBOX_ENV) == "1"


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
        build = os.path.abspath(BIN)
        if build == path or build.startswith(path.rstrip("/") + "/"):
            os.makedirs(build, exist_ok=True)
            mount("--rbind", KEPT_BUILD, build)

    def set_console_owner(self, uid):
        """Plays the user at the console: /dev/console is then owned by uid."""
        fd, path = tempfile.mkstemp(prefix="console-", dir="/var/run")
        os.close(fd)
        os.chown(path, uid, uid)
        mount("--bind", path, "/dev/console")
        self.addCleanup(subprocess.run, [UMOUNT, "-l", "/dev/console"], check=True)

    def private_dir(self, mode=0o755):
        """A directory of its own below /tmp that every user may enter."""
        path = tempfile.mkdtemp(prefix="vantorel-")
        os.chmod(path, mode)
        return path

    def copy_binary(self, source, directory, name, owner=0):
        """A copy of a program under another name (the names decide peer checks)."""
        target = os.path.join(directory, name)
        shutil.copy(source, target)
        os.chmod(target, 0o755)
        os.chown(target, owner, owner)
        return target


def main(sandbox=False):
    """Runs the file's tests; with sandbox=True inside the sandbox."""
    if sandbox and not in_sandbox():
        env = dict(os.environ, **{SANDBOX_ENV: "1"})
        args = [UNSHARE, "-m", "--propagation", "private", sys.executable,
                os.path.abspath(sys.argv[0]), *sys.argv[1:]]
        os.execve(UNSHARE, args, env)
    if sandbox:
        _enter_sandbox_root()
    unittest.main(verbosity=2)
