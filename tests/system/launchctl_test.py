"""The launchd stand-in (`launchctl`, copied to /bin/launchctl in the sandbox) running
the real service from the property lists that `service --write-plists` wrote: kept
alive, restarted under a new pid, ended by bootout; the agent's list as user 501 in
gui/501 and as root in the login domain; refusals. In a PID namespace under tini."""
import os
import plistlib
import shutil
import signal
import subprocess
import time
import unittest

from harness import SandboxTest, as_user, binary, main, run, wait_for

LAUNCHCTL = "/bin/launchctl"
SERVICE = binary("service")
APP = "q8Molk"
MACOS = f"/Applications/{APP}.app/Contents/MacOS"
DAEMON = f"/Library/LaunchDaemons/com.quendal.{APP}_service.plist"
AGENT = f"/Library/LaunchAgents/com.quendal.{APP}_server.plist"
DAEMON_LABEL = f"com.quendal.{APP}_service"
AGENT_LABEL = f"com.quendal.{APP}_server"
PID_FILE = f"/tmp/{APP}-service/ipc_service.pid"
JOB_PATH = "PATH=/usr/bin:/bin:/usr/sbin:/sbin"
# The graphical application: records who it runs as, then waits.
APP_SCRIPT = "#!/bin/sh\nid -u > /tmp/app-$$.uid\nexec /bin/sleep 600\n"


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def proc_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1:]
    return []


def environ(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return sorted(f.read().decode().split("\0")[:-1])


class Launchctl(SandboxTest):
    def setUp(self):
        super().setUp()
        shutil.copy(binary("launchctl"), LAUNCHCTL)
        with open("/etc/passwd") as f:
            users = [l for l in f.read().splitlines() if not l.startswith("root:")]
        users = ["root:x:0:0:root:/var/root:/bin/sh", *users, "tester:x:501:501:tester:/Users/tester:/bin/sh"]
        self.private_file("/etc/passwd", "\n".join(users) + "\n")
        with open("/etc/group") as f:
            groups = f.read() + "tester:x:501:\nvtesters:x:601:tester\n"
        self.private_file("/etc/group", groups)
        os.makedirs(MACOS)
        self.copy_binary(SERVICE, MACOS, "service")
        with open(f"{MACOS}/{APP}", "w") as f:
            f.write(APP_SCRIPT)
        os.chmod(f"{MACOS}/{APP}", 0o755)
        os.makedirs("/Library/LaunchDaemons")
        os.makedirs("/Library/LaunchAgents")
        result = subprocess.run([f"{MACOS}/service", "--write-plists"], env={"HOME": "/var/root"},
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.supervisor = subprocess.Popen([LAUNCHCTL, "serve"], stdout=subprocess.PIPE)
        self.addCleanup(self.stop_supervisor)
        self.assertEqual(self.supervisor.stdout.readline(), b"ready\n")
        self.sessions = []

    def stop_supervisor(self):
        for s in self.sessions:
            if s.poll() is None:
                s.kill()
            s.wait()
            s.stdout.close()
        for target in (f"system/{DAEMON_LABEL}", "system/orphans"):
            self.ctl("bootout", target)
        self.supervisor.kill()
        self.supervisor.wait()
        self.supervisor.stdout.close()

    def ctl(self, *args, user=None):
        prefix = as_user(user) if user is not None else []
        status, out, err = run(prefix + [LAUNCHCTL, *args], timeout=30)
        return status, out.decode(), err.decode()

    def job_pid(self, target):
        status, out, _ = self.ctl("print", target)
        if status != 0 or "\tstate = running\n" not in out:
            return None
        return int(out.split("\tpid = ")[1].split("\n")[0])

    def session(self, *args):
        proc = subprocess.Popen([LAUNCHCTL, "session", *args], stdout=subprocess.PIPE)
        self.sessions.append(proc)
        return proc

    def test_daemon_kept_alive_from_the_written_list(self):
        self.assertEqual(self.ctl("load", "-w", DAEMON), (0, "", ""))
        pid = wait_for(lambda: self.job_pid(f"system/{DAEMON_LABEL}"))
        self.assertTrue(pid)
        # It is the real service, serving its channel.
        self.assertTrue(wait_for(lambda: read_text(PID_FILE) == str(pid)))
        self.assertEqual(environ(pid), ["HOME=/var/root", "LOGNAME=root", JOB_PATH, "USER=root"])
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), MACOS)
        self.assertEqual(os.getsid(pid), pid)
        # Loading again changes nothing.
        self.assertEqual(self.ctl("load", "-w", DAEMON), (0, "", ""))
        self.assertEqual(self.job_pid(f"system/{DAEMON_LABEL}"), pid)

        os.kill(pid, signal.SIGKILL)
        start = time.monotonic()
        again = wait_for(lambda: (p := self.job_pid(f"system/{DAEMON_LABEL}")) and p != pid and p, timeout=2.5)
        self.assertTrue(again, "not back under a new pid")
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertFalse(alive(pid))
        self.assertTrue(wait_for(lambda: read_text(PID_FILE) == str(again)))

        self.assertEqual(self.ctl("bootout", f"system/{DAEMON_LABEL}"), (0, "", ""))
        self.assertFalse(alive(again))
        status, out, err = self.ctl("print", f"system/{DAEMON_LABEL}")
        self.assertEqual((status != 0, out), (True, ""))
        self.assertEqual(len(err.splitlines()), 1)
        time.sleep(1.5)
        self.assertIsNone(self.job_pid(f"system/{DAEMON_LABEL}"))

    def test_agent_in_gui_and_login_domains(self):
        # Outside any session the agent's list loads nowhere.
        self.assertEqual(self.ctl("load", "-w", AGENT), (0, "", ""))
        self.assertNotEqual(self.ctl("print", f"system/{AGENT_LABEL}")[0], 0)
        status, _, err = self.ctl("bootstrap", "system", AGENT)
        self.assertNotEqual(status, 0)
        self.assertEqual(len(err.splitlines()), 1)
        self.assertNotEqual(self.ctl("bootstrap", "gui/501", AGENT)[0], 0)  # no session yet

        gui = self.session("gui", "501")
        self.assertTrue(wait_for(lambda: self.ctl("print", "gui/501")[0] == 0))
        self.assertEqual(self.ctl("bootstrap", "gui/501", AGENT), (0, "", ""))
        pid = wait_for(lambda: self.job_pid(f"gui/501/{AGENT_LABEL}"))
        self.assertTrue(pid)
        self.assertEqual(proc_field(pid, "Uid"), ["501"] * 4)
        self.assertEqual(sorted(proc_field(pid, "Groups")), ["501", "601"])
        # The application is a shell script: the shell adds PWD.
        self.assertEqual([e for e in environ(pid) if not e.startswith("PWD=")],
                         ["HOME=/Users/tester", "LOGNAME=tester", JOB_PATH, "USER=tester"])
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[-2:], [b"600", b""])
        # kickstart -k: killed and started again.
        self.assertEqual(self.ctl("kickstart", "-k", f"gui/501/{AGENT_LABEL}"), (0, "", ""))
        kicked = self.job_pid(f"gui/501/{AGENT_LABEL}")
        self.assertTrue(kicked and kicked != pid)
        self.assertFalse(alive(pid))

        login = self.session("loginwindow")
        asid = login.stdout.readline().decode().strip()
        self.assertRegex(asid, r"^\d+$")
        self.assertIn(f"\tasid = {asid}\n", self.ctl("print", "user/0")[1])
        self.assertEqual(self.ctl("load", "-w", "-S", "LoginWindow", AGENT), (0, "", ""))
        root_pid = wait_for(lambda: self.job_pid(f"login/{asid}/{AGENT_LABEL}"))
        self.assertTrue(root_pid)
        self.assertEqual(proc_field(root_pid, "Uid"), ["0"] * 4)
        self.assertEqual(self.ctl("unload", "-w", "-S", "LoginWindow", AGENT), (0, "", ""))
        self.assertFalse(alive(root_pid))
        self.assertEqual(self.ctl("unload", "-w", "-S", "LoginWindow", AGENT), (0, "", ""))

        # The session's end ends its jobs and its domains.
        gui.terminate()
        gui.wait()
        self.assertTrue(wait_for(lambda: not alive(kicked), timeout=10))
        self.assertTrue(wait_for(lambda: self.ctl("print", "gui/501")[0] != 0))

    def test_asuser_opens_the_bundle_as_the_user(self):
        self.assertEqual(self.ctl("asuser", "501", "open", "-a", f"/Applications/{APP}.app"), (0, "", ""))
        found = wait_for(lambda: [n for n in os.listdir("/tmp") if n.startswith("app-") and n.endswith(".uid")
                                  and read_text("/tmp/" + n)])
        self.assertTrue(found)
        self.assertEqual(read_text("/tmp/" + found[0]), "501\n")
        pid = int(found[0][4:-4])
        self.assertEqual(proc_field(pid, "Uid"), ["501"] * 4)
        os.kill(pid, signal.SIGKILL)
        status, out, err = self.ctl("asuser", "501", "/usr/bin/id", "-u")
        self.assertEqual((status, out), (0, "501\n"))

    def test_orphans_are_stopped_and_reaped(self):
        plist = "/Library/LaunchDaemons/orphans.plist"
        with open(plist, "wb") as f:
            plistlib.dump({"Label": "orphans", "RunAtLoad": True, "ProgramArguments": [
                "/bin/sh", "-c", "/bin/sleep 60 & echo $! > /tmp/orphan.pid; /bin/sleep 60 & exit 3"]}, f)
        self.assertEqual(self.ctl("bootstrap", "system", plist), (0, "", ""))
        self.assertTrue(wait_for(lambda: read_text("/tmp/orphan.pid")))
        orphan = int(read_text("/tmp/orphan.pid"))
        # The shell ended (and is not restarted): the sleeps are the supervisor's now.
        self.assertTrue(wait_for(lambda: self.job_pid("system/orphans") is None))
        self.assertEqual(proc_field(orphan, "PPid"), [str(self.supervisor.pid)])
        os.kill(orphan, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not alive(orphan), timeout=5), "the orphan stayed a zombie")
        # The other one is still in the job's process group: bootout ends it too.
        self.assertEqual(len(self.job_pids_of_group()), 1)
        self.assertEqual(self.ctl("bootout", "system/orphans"), (0, "", ""))
        self.assertEqual(self.job_pids_of_group(), [])

    def job_pids_of_group(self):
        """The processes running /bin/sleep 60 (the job's second orphan)."""
        pids = []
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open(f"/proc/{name}/cmdline", "rb") as f:
                        if f.read() == b"/bin/sleep\x0060\x00":
                            pids.append(int(name))
                except OSError:
                    pass
        return pids

    def test_refusals(self):
        for args in (["bootout", "system/none"], ["print", "gui/777"], ["print", "system/none"],
                     ["kickstart", "-k", "system/none"], ["bootstrap", "system", "/none.plist"], ["frobnicate"]):
            with self.subTest(args=args):
                status, out, err = self.ctl(*args)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "")
                self.assertEqual(len(err.splitlines()), 1, err)
        # Only root drives the supervisor.
        status, out, err = self.ctl("print", "system", user=501)
        self.assertNotEqual(status, 0)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(self.ctl("unload", "-w", DAEMON), (0, "", ""))


if __name__ == "__main__":
    main(sandbox=True, pid=True)
