"""The whole update road in the sandbox: the real service run by the launchd stand-in
(`bootstrap system`) from the installed bundle "Vantorel" 1.5.3, whose signed
custom-client file names the stock product and forces "allow-auto-update" to "Y"; the
login window's agent (the driver's "--server" copy, `load -w -S LoginWindow`); nginx
on 127.0.0.1:443 answering the version service's request with the release URL of
1.6.0 and serving that release (signed metadata and a squashfs image of the new
bundle) under the code host. After its first wait of 30 s the service's scheduler
thread finds the release, verifies it, installs it and the update script swaps the
bundle; a test then looks at what runs."""
import glob
import os
import subprocess
import time
import urllib.parse

from harness import SandboxTest, binary, custom_client_text, wait_for
from launchd_sandbox import Launchd, add_users, exits_at_once, make_bundle, wait_socket, write_plists
from update_release import ServedRelease, dev
from update_script_case import bundle_version, read

APP = "Vantorel"
BUNDLE = f"/Applications/{APP}.app"
MACOS = f"{BUNDLE}/Contents/MacOS"
DAEMON_LABEL = f"com.quendal.{APP}_service"
AGENT_LABEL = f"com.quendal.{APP}_server"
DAEMON_PLIST = f"/Library/LaunchDaemons/{DAEMON_LABEL}.plist"
AGENT_PLIST = f"/Library/LaunchAgents/{AGENT_LABEL}.plist"
SERVICE_SOCKET = f"/tmp/{APP}-service/ipc_service"
AGENT_SOCKET = f"/tmp/{APP}-0/ipc"
MARKER = "/var/root/.vantorelupdate_failed"
LOG_DIR = f"/var/root/Library/Logs/{APP}/service"
MKSQUASHFS = "/usr/bin/mksquashfs"
CUSTOM = {"app-name": APP, "override-settings": {"allow-auto-update": "Y"}}
NEW_VERSION = "1.6.0"
RELEASE_ID = "v" + NEW_VERSION

# A new service that writes the lists with our real service and otherwise exits at once.
EXITS_AT_ONCE = exits_at_once(MACOS)


def version_url():
    for line in dev("update-constants")[1].splitlines():
        if line.startswith("version-url "):
            return line.split(" ", 1)[1]
    raise AssertionError("update-constants names no version-url")


def stock_bundle(test, path, version, service=None):
    """A bundle of the stock product: ours (or `service`), the agent, Info.plist and the
    custom-client file."""
    make_bundle(test, path, version, service=service, app=APP)
    if service is not None:
        test.copy_binary(binary("service"), f"{path}/Contents/MacOS", "service-real")
    os.makedirs(f"{path}/Contents/Resources", exist_ok=True)
    with open(f"{path}/Contents/Resources/custom.txt", "w") as f:
        f.write(custom_client_text(CUSTOM))


def work_dirs():
    return glob.glob("/tmp/.vantorelupdate-root-*")


def download_dirs():
    return glob.glob("/tmp/.vantoreldownload-*")


class AutoUpdateCase(SandboxTest):
    def setUp(self):
        super().setUp()
        add_users(self)
        url = urllib.parse.urlsplit(version_url())
        self.assertEqual((url.scheme, url.port, url.path), ("https", None, "/version/latest"))
        host = dev("update-constants")[1].splitlines()[0].split(" ", 1)[1]
        tag_url = f"https://{host}/vantorel/vantorel/releases/tag/{RELEASE_ID}"
        # The version service answers its POST with the release URL.
        self.served = ServedRelease(self, hosts=(url.hostname,), server_extra=f"""
    location = /version/latest {{
      default_type application/json;
      return 200 '{{"url":"{tag_url}"}}';
    }}""")
        self.launchd = Launchd(self, daemon_label=DAEMON_LABEL)
        stock_bundle(self, BUNDLE, "1.5.3")
        self.old_daemon_list = write_plists(self, MACOS, DAEMON_PLIST)

    def publish(self, new_service=None, sha256=None):
        """Serves release 1.6.0: its image made of a new stock bundle, its signed
        metadata (naming `sha256` in place of the image's digest when given)."""
        tree = self.private_dir()
        stock_bundle(self, f"{tree}/{APP}.app", NEW_VERSION, service=new_service)
        image = f"{self.private_dir()}/update.dmg"
        subprocess.run([MKSQUASHFS, tree, image, "-all-root", "-noappend", "-quiet",
                        "-processors", "2", "-mem", "64M"], check=True, stdout=subprocess.DEVNULL)
        with open(image, "rb") as f:
            release = self.served.release(RELEASE_ID, f.read(), file_name=f"{APP}-{NEW_VERSION}.dmg")
        release.publish(release.metadata(**({"sha256": sha256} if sha256 else {})))
        self.release = release
        return release

    def start_service(self):
        self.assertEqual(self.launchd.ctl("bootstrap", "system", DAEMON_PLIST)[0], 0)
        self.asid = self.launchd.session("loginwindow")
        self.assertEqual(self.launchd.ctl("load", "-w", "-S", "LoginWindow", AGENT_PLIST)[0], 0)
        self.old_daemon = self.wait_daemon()
        self.assertTrue(self.old_daemon, "the old daemon did not come up")
        self.assertTrue(self.wait_agent(), "the old agent did not come up")
        self.started = time.monotonic()
        # The scheduler runs on its own named thread (Linux keeps 15 bytes of the name).
        names = [read(f"/proc/{self.old_daemon}/task/{t}/comm") for t in os.listdir(f"/proc/{self.old_daemon}/task")]
        self.assertIn("vantorel-auto-u\n", names)

    def wait_daemon(self, timeout=30):
        def up():
            pid = self.launchd.job_pid(f"system/{DAEMON_LABEL}")
            return pid if pid and wait_socket(SERVICE_SOCKET, 0.1) else None
        return wait_for(up, timeout)

    def wait_agent(self):
        def up():
            pid = self.launchd.job_pid(f"login/{self.asid}/{AGENT_LABEL}")
            return pid if pid and wait_socket(AGENT_SOCKET, 0.1) else None
        return wait_for(up, 30)

    def log(self):
        """Every service's log in order: a service that starts moves the file of the one
        before aside (its time stamp sorts before "CURRENT")."""
        names = sorted(glob.glob(f"{LOG_DIR}/service_r*.log"))
        return "".join(read(name) or "" for name in names)

    def wait_log(self, text, timeout):
        return wait_for(lambda: text in self.log(), timeout, interval=0.5)

    def wait_launched(self):
        self.assertTrue(self.wait_log("[root-update] Update script launched.", 120), self.log())
        [work] = work_dirs()
        return work

    def wait_script_done(self, timeout=240):
        """The update script ran and removed its work directory."""
        self.wait_launched()
        return wait_for(lambda: not work_dirs(), timeout, interval=0.5)

    def wait_script_line(self, work, line, timeout=240):
        """The update script wrote `line` to its log in the work directory."""
        return wait_for(lambda: line in (read(f"{work}/vantorel_root_update.log") or ""), timeout, interval=0.5)

    def daemon_bundle_version(self, pid):
        exe = os.readlink(f"/proc/{pid}/exe")
        self.assertEqual(exe, f"{MACOS}/service")
        return bundle_version(BUNDLE)
