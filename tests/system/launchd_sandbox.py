"""The machine of the update tests inside the sandbox: users in /etc/passwd, the
launchd stand-in at /bin/launchctl with its supervisor, graphical sessions, a utmp
for who, and an installed bundle whose executables are copies of ours (`service`, and
`vantorel-dev` under the application name, which plays the user-session agent with
"--server")."""
import os
import plistlib
import shutil
import subprocess
import time

from harness import as_user, binary, run, wait_for

LAUNCHCTL = "/bin/launchctl"
APP = "q8Molk"  # the build's application name
BUNDLE = f"/Applications/{APP}.app"
MACOS = f"{BUNDLE}/Contents/MacOS"
AGENT_EXE = f"{MACOS}/{APP}"
DAEMON_LABEL = f"com.quendal.{APP}_service"
AGENT_LABEL = f"com.quendal.{APP}_server"
DAEMON_PLIST = f"/Library/LaunchDaemons/{DAEMON_LABEL}.plist"
AGENT_PLIST = f"/Library/LaunchAgents/{AGENT_LABEL}.plist"
UTMPDUMP = "/usr/bin/utmpdump"
USERS = {501: "ann", 502: "bob"}


def add_users(test):
    """ann (501) and bob (502) beside root, whose home is /var/root."""
    with open("/etc/passwd") as f:
        lines = [l for l in f.read().splitlines() if not l.startswith("root:")]
    lines = ["root:x:0:0:root:/var/root:/bin/sh", *lines]
    lines += [f"{name}:x:{uid}:{uid}:{name}:/tmp:/bin/sh" for uid, name in USERS.items()]
    test.private_file("/etc/passwd", "\n".join(lines) + "\n")
    with open("/etc/group") as f:
        groups = f.read() + "".join(f"{name}:x:{uid}:\n" for uid, name in USERS.items())
    test.private_file("/etc/group", groups)


def write_utmp(names):
    """A utmp in which each name is logged in once per entry (on its own terminal)."""
    lines = []
    pid = os.getpid()
    for i, name in enumerate(names):
        lines.append(f"[7] [{pid:05d}] [ts/{i}] [{name:<8}] [pts/{i:<10}] [{'':<20}] [{'0.0.0.0':<15}] "
                     f"[2026-12-26T10:00:00,000000+00:00]")
    data = ("\n".join(lines) + "\n").encode() if lines else b""
    os.makedirs("/var/run", exist_ok=True)
    with open("/var/run/utmp", "wb") as out:
        subprocess.run([UTMPDUMP, "-r"], input=data, stdout=out, stderr=subprocess.DEVNULL, check=True)


class Launchd:
    """The stand-in's supervisor and its sessions; everything stopped by pid at the end."""

    def __init__(self, test, daemon_label=DAEMON_LABEL):
        self.daemon_label = daemon_label
        shutil.copy(binary("launchctl"), LAUNCHCTL)
        self.supervisor = subprocess.Popen([LAUNCHCTL, "serve"], stdout=subprocess.PIPE)
        self.sessions = []
        test.addCleanup(self.stop)
        test.assertEqual(self.supervisor.stdout.readline(), b"ready\n")

    def session(self, *args):
        """`launchctl session gui U` or `session loginwindow` (gives the ASID)."""
        proc = subprocess.Popen([LAUNCHCTL, "session", *args], stdout=subprocess.PIPE)
        self.sessions.append(proc)
        if args[0] == "loginwindow":
            return proc.stdout.readline().decode().strip()
        wait_for(lambda: self.ctl("print", f"gui/{args[1]}")[0] == 0)
        return None

    def ctl(self, *args):
        status, out, err = run([LAUNCHCTL, *args], timeout=30)
        return status, out.decode(), err.decode()

    def job_pid(self, target):
        status, out, _ = self.ctl("print", target)
        if status != 0 or "\tstate = running\n" not in out:
            return None
        return int(out.split("\tpid = ")[1].split("\n")[0])

    def stop(self):
        for label in (f"system/{self.daemon_label}",):
            self.ctl("bootout", label)
        for s in self.sessions:
            if s.poll() is None:
                s.kill()
            s.wait()
            s.stdout.close()
        self.supervisor.kill()
        self.supervisor.wait()
        self.supervisor.stdout.close()


def info_plist(version, identifier="com.quendal.vantorel", app=APP):
    return plistlib.dumps({"CFBundleIdentifier": identifier, "CFBundleShortVersionString": version,
                           "CFBundleExecutable": app})


def make_bundle(test, path, version, service=None, identifier="com.quendal.vantorel", app=APP):
    """A bundle at `path`: Info.plist, `service` (ours, or the given shell text) and the agent
    (named `app`)."""
    macos = f"{path}/Contents/MacOS"
    os.makedirs(macos)
    with open(f"{path}/Contents/Info.plist", "wb") as f:
        f.write(info_plist(version, identifier, app))
    if service is None:
        test.copy_binary(binary("service"), macos, "service")
    else:
        with open(f"{macos}/service", "w") as f:
            f.write(service)
        os.chmod(f"{macos}/service", 0o755)
    test.copy_binary(binary("vantorel-dev"), macos, app)


def write_plists(test, macos=MACOS, daemon_plist=DAEMON_PLIST):
    """The lists written by the bundle's own `service --write-plists`, run as root into
    fresh launchd folders; gives the daemon list's bytes."""
    os.makedirs("/Library/LaunchDaemons")
    os.makedirs("/Library/LaunchAgents")
    status, _, err = run([f"{macos}/service", "--write-plists"], env={"HOME": "/var/root"})
    test.assertEqual(status, 0, err)
    with open(daemon_plist, "rb") as f:
        return f.read()


def exits_at_once(macos):
    """A new service that writes the lists with the real service (kept beside it as
    service-real) and otherwise exits at once."""
    return f"""#!/bin/sh
if [ "$1" = "--write-plists" ]; then exec {macos}/service-real "$@"; fi
exit 3
"""


def start_agent(uid):
    """The agent of a user, started by hand (outside launchd); ended by the caller."""
    return subprocess.Popen(as_user(uid) + [AGENT_EXE, "--server"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env={"HOME": "/tmp", "PATH": "/usr/bin:/bin"})


def wait_socket(path, timeout=20):
    import stat
    def is_socket():
        try:
            return stat.S_ISSOCK(os.stat(path).st_mode)
        except OSError:
            return False
    return wait_for(is_socket, timeout)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def sleep_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not predicate():
        time.sleep(0.2)
    return predicate()
