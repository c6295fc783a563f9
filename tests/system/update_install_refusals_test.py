"""The root installer's refusals before anything is launched: an active session, a
version other than the announced one (both quoted), another bundle identifier, a
".bak" beside the bundle (a dangling link counts). The installed bundle and its
daemon stay untouched; the image is detached; the work directory goes where the
installer removes it."""
import os

from harness import main, run
from launchd_sandbox import BUNDLE
from update_install_test import image_of, mounts, work_dirs
from update_script_case import DEV, UpdateScriptCase, bundle_version


class UpdateInstallRefusals(UpdateScriptCase):
    def install(self, image, version):
        status, out, err = run([DEV, "update-install", image, version], timeout=120)
        self.assertEqual(status, 1, err)
        self.assertEqual(mounts(), [])
        self.assertEqual(bundle_version(BUNDLE), "1.5.3")
        self.assertEqual(self.wait_daemon(), self.old_daemon)
        return out.decode().rstrip("\n"), err.decode()

    def test_refusals(self):
        image = image_of(self, "1.6.0")
        out, _ = self.install(image, 'v"1\n')
        self.assertEqual(out, '[root-update] staged bundle version mismatch: expected "v\\"1\\n", found "1.6.0"')
        self.assertEqual(work_dirs(), [])

        os.symlink("/nonexistent", BUNDLE + ".bak")
        out, _ = self.install(image, "1.6.0")
        self.assertEqual(out, f"[root-update] stale application recovery path requires inspection: {BUNDLE}.bak")
        self.assertEqual(work_dirs(), [])
        os.remove(BUNDLE + ".bak")

        out, _ = self.install(image_of(self, "1.6.0", identifier="com.example.other"), "1.6.0")
        self.assertEqual(out, "[root-update] candidate bundle identifier mismatch")
        # Left for the scheduler's sweep.
        self.assertEqual(len(work_dirs()), 1)

    def test_active_session_defers(self):
        status, _, _ = run([DEV, "ipc-call", ""], b'{"t":"ControllingSessionCount","c":1}\n')
        self.assertEqual(status, 0)
        out, err = self.install(image_of(self, "1.6.0"), "1.6.0")
        self.assertEqual(out, "[root-update] Active session detected, deferring update.")
        self.assertNotIn("Unable to determine", err)


if __name__ == "__main__":
    main(sandbox=True, pid=True)
