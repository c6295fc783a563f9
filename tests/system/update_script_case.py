"""One run of the filled update script in the sandbox: the old bundle (1.5.3) installed
with the lists its `service --write-plists` wrote, its daemon run by the launchd
stand-in (`bootstrap system`) and its agents (the login window's by `load -w -S
LoginWindow`, a user's by `bootstrap gui/U`), the installer's work directory with the
extracted new bundle (1.6.0) and the two list backups, then `/bin/bash SCRIPT` in a
process group of its own with its streams on /dev/null, as the installer starts it."""
import os
import plistlib
import shutil
import subprocess
import time

from harness import SandboxTest, as_user, binary, run, wait_for
from launchd_sandbox import (AGENT_LABEL, AGENT_PLIST, APP, BUNDLE, DAEMON_LABEL, DAEMON_PLIST, MACOS, Launchd,
                             add_users, exits_at_once, make_bundle, stop, wait_socket, write_plists)

DEV = binary("vantorel-dev")
MARKER = "/var/root/.vantorelupdate_failed"
SERVICE_SOCKET = f"/tmp/{APP}-service/ipc_service"
LOG_NAME = "vantorel_root_update.log"

# A new service that writes the lists with our real service and otherwise exits at once.
EXITS_AT_ONCE = exits_at_once(MACOS)
WRITE_PLISTS_FAILS = "#!/bin/sh\nexit 3\n"
WRITE_PLISTS_HANGS = "#!/bin/sh\nif [ \"$1\" = \"--write-plists\" ]; then exec /bin/sleep 600; fi\nexit 3\n"


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def bundle_version(bundle):
    with open(f"{bundle}/Contents/Info.plist", "rb") as f:
        return plistlib.load(f)["CFBundleShortVersionString"]


class UpdateScriptCase(SandboxTest):
    GUI_UIDS = "0"

    def setUp(self):
        super().setUp()
        add_users(self)
        self.launchd = Launchd(self)
        make_bundle(self, BUNDLE, "1.5.3")
        self.old_daemon_list = write_plists(self)
        self.assertEqual(self.launchd.ctl("bootstrap", "system", DAEMON_PLIST)[0], 0)
        for uid in self.GUI_UIDS.split():
            if uid == "0":
                self.asid = self.launchd.session("loginwindow")
                self.assertEqual(self.launchd.ctl("load", "-w", "-S", "LoginWindow", AGENT_PLIST)[0], 0)
            else:
                self.launchd.session("gui", uid)
                self.assertEqual(self.launchd.ctl("bootstrap", f"gui/{uid}", AGENT_PLIST)[0], 0)
        self.old_daemon = self.wait_daemon()
        self.assertTrue(self.old_daemon, "the old daemon did not come up")
        self.old_agents = self.wait_agents()
        self.assertTrue(self.old_agents, "the old agents did not come up")

    def wait_daemon(self):
        def up():
            pid = self.launchd.job_pid(f"system/{DAEMON_LABEL}")
            return pid if pid and wait_socket(SERVICE_SOCKET, 0.1) else None
        return wait_for(up, 30)

    def agent_pid(self, uid):
        if uid == "0":
            return self.launchd.job_pid(f"login/{self.asid}/{AGENT_LABEL}")
        return self.launchd.job_pid(f"gui/{uid}/{AGENT_LABEL}")

    def wait_agents(self):
        def up():
            pids = {}
            for uid in self.GUI_UIDS.split():
                pid = self.agent_pid(uid)
                if not pid or not wait_socket(f"/tmp/{APP}-{uid}/ipc", 0.1):
                    return None
                pids[uid] = pid
            return pids
        return wait_for(up, 30)

    def prepare(self, new_service=None):
        """The work directory as the installer leaves it; gives the script's path."""
        out = subprocess.run(["/usr/bin/mktemp", "-d", "/tmp/.vantorelupdate-root-XXXXXX"], capture_output=True,
                             check=True).stdout.decode().strip()
        self.work = out
        os.chmod(out, 0o700)
        self.extracted = f"{out}/{APP}.app"
        make_bundle(self, self.extracted, "1.6.0", service=new_service)
        if new_service is not None:
            self.copy_binary(binary("service"), f"{self.extracted}/Contents/MacOS", "service-real")
        shutil.copy(DAEMON_PLIST, f"{out}/daemon_plist.bak")
        shutil.copy(AGENT_PLIST, f"{out}/agent_plist.bak")
        slots = {
            "agent_plist": AGENT_PLIST, "gui_uids": self.GUI_UIDS, "agent_label": AGENT_LABEL, "app": APP,
            "daemon_label": DAEMON_LABEL, "daemon_plist": DAEMON_PLIST, "work_dir": out, "bundle": BUNDLE,
            "daemon_plist_backup": f"{out}/daemon_plist.bak", "agent_plist_backup": f"{out}/agent_plist.bak",
            "extracted_bundle": self.extracted,
        }
        status, text, err = run([DEV, "update-script", *[f"{k}={v}" for k, v in slots.items()]])
        self.assertEqual(status, 0, err)
        script = f"{out}/vantorel_update.sh"
        fd = os.open(script, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(fd, "wb") as f:
            f.write(text)
        self.assertEqual(run(["/bin/chmod", "+x", script])[0], 0)
        return script

    def run_script(self, script, timeout=220):
        start = time.monotonic()
        proc = subprocess.Popen(["/bin/bash", script], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True,
                                env={"HOME": "/var/root", "PATH": "/nonexistent"})
        try:
            status = proc.wait(timeout)
        finally:
            stop(proc)
        self.elapsed = time.monotonic() - start
        return status

    def log_lines(self):
        text = read(f"{self.work}/{LOG_NAME}")
        return None if text is None else text.splitlines()

    def assert_old_state_running(self, backup_left=False):
        """The old bundle, its lists and a verified old daemon and agents; a ".bak" beside
        the bundle only when the test planted one (`backup_left`)."""
        self.assertEqual(bundle_version(BUNDLE), "1.5.3")
        self.assertEqual(os.path.lexists(BUNDLE + ".bak"), backup_left)
        with open(DAEMON_PLIST, "rb") as f:
            self.assertEqual(f.read(), self.old_daemon_list)
        daemon = self.wait_daemon()
        self.assertTrue(daemon)
        self.assertNotEqual(daemon, self.old_daemon)
        self.assertEqual(os.readlink(f"/proc/{daemon}/exe"), f"{MACOS}/service")
        self.assertTrue(self.wait_agents())
        self.assertTrue(os.path.exists(MARKER))
