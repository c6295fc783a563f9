"""The root installer end to end from a squashfs update image (`vantorel-dev
update-install IMAGE VERSION` as root): it extracts and checks the bundle, writes the
script and starts it detached; the script swaps the bundle and restarts the daemon
and the login window's agent, leaving no ".bak", no marker and no work directory."""
import glob
import os
import subprocess
import time

from harness import main, run, wait_for
from launchd_sandbox import APP, BUNDLE, make_bundle
from update_script_case import DEV, MARKER, UpdateScriptCase, bundle_version

MKSQUASHFS = "/usr/bin/mksquashfs"


def image_of(test, version, identifier="com.quendal.vantorel"):
    tree = test.private_dir()
    make_bundle(test, f"{tree}/{APP}.app", version, identifier=identifier)
    image = f"{test.private_dir()}/update.dmg"
    # Small images: a few threads and little memory, beside the other tests.
    subprocess.run([MKSQUASHFS, tree, image, "-all-root", "-noappend", "-quiet",
                    "-processors", "2", "-mem", "64M"], check=True,
                   stdout=subprocess.DEVNULL)
    return image


def work_dirs():
    return glob.glob("/tmp/.vantorelupdate-root-*")


def mounts():
    return glob.glob("/tmp/.vantorelmount-*")


class UpdateInstall(UpdateScriptCase):
    def test_installed_and_started(self):
        image = image_of(self, "1.6.0")
        start = time.monotonic()
        status, out, err = run([DEV, "update-install", image, "1.6.0"], timeout=120)
        self.assertEqual((status, out.decode()), (0, "launched\n"), err)
        self.assertGreaterEqual(time.monotonic() - start, 3)
        err = err.decode()
        for line in (f"[root-update] Starting silent root update from {image}", "[root-update] DMG extracted to /tmp/",
                     "[root-update] Update script launched."):
            self.assertIn(line, err)
        self.assertEqual(mounts(), [])
        [work] = work_dirs()
        self.assertEqual(os.stat(work).st_mode & 0o777, 0o700)
        # (the running script may have added its log and staging copy by now)
        self.assertLessEqual({f"{APP}.app", "agent_plist.bak", "daemon_plist.bak", "vantorel_update.sh"},
                             set(os.listdir(work)))
        # The script runs on alone and removes the work directory at its end.
        self.assertTrue(wait_for(lambda: not os.path.exists(work), timeout=120), "the script did not finish")
        self.assertEqual(bundle_version(BUNDLE), "1.6.0")
        self.assertFalse(os.path.lexists(BUNDLE + ".bak"))
        self.assertFalse(os.path.exists(MARKER))
        daemon = self.wait_daemon()
        self.assertTrue(daemon)
        self.assertNotEqual(daemon, self.old_daemon)
        self.assertTrue(self.wait_agents())


if __name__ == "__main__":
    main(sandbox=True, pid=True)
