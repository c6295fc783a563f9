"""The update installer's building blocks through vantorel-dev, as root in the sandbox:
update images (squashfs here) attached and detached, a bundle copied out and walked,
Info.plist values from XML and binary lists, installed lists copied, the embedded
resources, the console's owner field and the name rewriting of a custom bundle."""
import glob
import os
import plistlib
import shutil
import subprocess
import unittest

from harness import LogindSession, SandboxTest, as_user, binary, main, run, user_name_or_id, wait_for, write_bundle_files

DEV = binary("vantorel-dev")
MKSQUASHFS = "/usr/bin/mksquashfs"
RESOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../resources")


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def mounted_device(path):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            if line.split()[4] == path:
                return line.split(" - ")[1].split()[1]
    return None


def leftover_mount_dirs():
    return glob.glob("/tmp/.vantorelmount-*")


MOUNT_POINT = r"/tmp/\.vantorelmount-[A-Za-z0-9]{6}/volume"


def make_bundle(root, name="Vantorel.app", version="1.2.3", identifier="com.quendal.vantorel"):
    bundle = os.path.join(root, name)
    os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
    fw = os.path.join(bundle, "Contents", "Frameworks", "X.framework")
    os.makedirs(os.path.join(fw, "Versions", "A"))
    with open(os.path.join(fw, "Versions", "A", "X"), "w") as f:
        f.write("library")
    os.symlink("A", os.path.join(fw, "Versions", "Current"))
    with open(os.path.join(bundle, "Contents", "MacOS", "service"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(bundle, "Contents", "MacOS", "service"), 0o755)
    with open(os.path.join(bundle, "Contents", "Info.plist"), "wb") as f:
        plistlib.dump({"CFBundleIdentifier": identifier, "CFBundleShortVersionString": version}, f)
    return bundle


class UpdateBundle(SandboxTest):
    def setUp(self):
        super().setUp()
        self.work = self.private_dir()

    def dev(self, *args, stdin=b"", exe=DEV):
        status, out, err = run([exe, *args], stdin)
        return status, out.decode(), err.decode()

    def image_of(self, tree_root, name="update.dmg"):
        image = os.path.join(self.work, name)
        # Small images: a few threads and little memory, beside the other tests.
        subprocess.run([MKSQUASHFS, tree_root, image, "-all-root", "-noappend", "-quiet",
                        "-processors", "2", "-mem", "64M"],
                       check=True, stdout=subprocess.DEVNULL)
        return image

    def test_image_attached_copied_checked_detached(self):
        source = os.path.join(self.work, "tree")
        make_bundle(source)
        image = self.image_of(source)
        status, out, err = self.dev("dmg-attach", image)
        self.assertEqual(status, 0, err)
        mount_dir = out.strip()
        self.assertRegex(mount_dir, rf"^{MOUNT_POINT}$")
        self.assertTrue(mounted(mount_dir))
        private = os.stat(os.path.dirname(mount_dir))
        self.assertEqual((private.st_uid, private.st_mode & 0o7777), (0, 0o700))
        bundle = os.path.join(mount_dir, "Vantorel.app")
        self.assertEqual(self.dev("staged-version", bundle + "/Contents/Info.plist")[:2], (0, "1.2.3\n"))
        # Read-only, and owned by root as built.
        with self.assertRaises(OSError):
            open(os.path.join(bundle, "new"), "w")
        self.assertEqual(os.stat(bundle + "/Contents/MacOS/service").st_uid, 0)
        copy = os.path.join(self.work, "staged", "Vantorel.app")
        os.makedirs(os.path.dirname(copy))
        subprocess.run(["/usr/bin/cp", "-aT", "--", bundle, copy], check=True)
        self.assertEqual(self.dev("bundle-tree", copy)[:2], (0, "ok\n"))
        self.assertEqual(self.dev("plist-value", copy, "CFBundleIdentifier")[:2], (0, "com.quendal.vantorel\n"))
        self.assertEqual(self.dev("dmg-detach", mount_dir), (0, "", ""))
        self.assertFalse(mounted(mount_dir))
        self.assertEqual(leftover_mount_dirs(), [])

    def test_mounted_image_is_roots_alone(self):
        source = os.path.join(self.work, "tree")
        make_bundle(source)
        os.chmod(source, 0o755)
        image = self.image_of(source)
        status, out, err = self.dev("dmg-attach", image)
        self.assertEqual(status, 0, err)
        mount_dir = out.strip()
        self.addCleanup(run, ["/usr/bin/umount", "--lazy", mount_dir])
        # The image's own tree is open to all; the directory above it is not.
        self.assertEqual(os.stat(mount_dir).st_mode & 0o777, 0o755)
        for command in (["/usr/bin/ls", mount_dir], ["/usr/bin/cat", f"{mount_dir}/Vantorel.app/Contents/Info.plist"]):
            status, out, err = run(as_user(501) + command)
            self.assertNotEqual(status, 0, command)
            self.assertIn(b"Permission denied", err)

        # Something still holds the image's device: the unmount succeeds, the device
        # stays attached, and the detach says so.
        device = mounted_device(mount_dir)
        self.assertRegex(device, r"^/dev/loop\d+$")
        holder = os.open(device, os.O_RDONLY)
        try:
            status, out, err = self.dev("dmg-detach", mount_dir)
            self.assertEqual((status, out), (1, ""))
            self.assertIn(f"Failed to detach DMG mount {mount_dir}: {device} is still attached", err)
            self.assertFalse(mounted(mount_dir))
            self.assertEqual(leftover_mount_dirs(), [])
        finally:
            os.close(holder)
        bound = f"/sys/block/{os.path.basename(device)}/loop"
        self.assertTrue(wait_for(lambda: not os.path.exists(bound), 5), "the device was not released")

    def test_bad_images_leave_no_mount(self):
        text = os.path.join(self.work, "text.dmg")
        with open(text, "w") as f:
            f.write("not a file system\n" * 1000)
        fifo = os.path.join(self.work, "fifo.dmg")
        os.mkfifo(fifo)
        for image in (text, fifo, os.path.join(self.work, "missing.dmg")):
            with self.subTest(image=image):
                status, out, err = self.dev("dmg-attach", image)
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, rf"(?s)^Failed to attach DMG image at {image} to {MOUNT_POINT}: "
                                      r"exit status: \d+: mount: .+\n$")
                self.assertEqual(leftover_mount_dirs(), [])

    def test_refusals_of_the_bundle_walk(self):
        cases = [
            ("link in MacOS", lambda b: os.symlink("service", b + "/Contents/MacOS/other"),
             "[root-update] symlink outside framework: {b}/Contents/MacOS/other"),
            ("fifo", lambda b: os.mkfifo(b + "/Contents/pipe"),
             "[root-update] unsupported file in update bundle: {b}/Contents/pipe"),
            ("climbing link", lambda b: os.symlink("../../../Info.plist",
                                                   b + "/Contents/Frameworks/X.framework/Versions/Info"),
             "[root-update] symlink in update bundle: {b}/Contents/Frameworks/X.framework/Versions/Info"),
        ]
        for label, change, message in cases:
            with self.subTest(label):
                root = os.path.join(self.work, label.replace(" ", "-"))
                bundle = make_bundle(root)
                change(bundle)
                self.assertEqual(self.dev("bundle-tree", bundle), (1, "", message.format(b=bundle) + "\n"))
                # The same refusal for a bundle that comes out of an image.
                image = self.image_of(root, label.replace(" ", "-") + ".dmg")
                status, out, err = self.dev("dmg-attach", image)
                self.assertEqual(status, 0, err)
                mount_dir = out.strip()
                inside = os.path.join(mount_dir, "Vantorel.app")
                self.assertEqual(self.dev("bundle-tree", inside), (1, "", message.format(b=inside) + "\n"))
                self.dev("dmg-detach", mount_dir)
                self.assertEqual(leftover_mount_dirs(), [])

    def test_plist_readers_and_copy(self):
        bundle = make_bundle(self.work, version=" 2.0.1\n")
        info = bundle + "/Contents/Info.plist"
        self.assertEqual(self.dev("staged-version", info), (0, "2.0.1\n", ""))
        binary_info = os.path.join(self.work, "binary.plist")
        with open(binary_info, "wb") as f:
            plistlib.dump({"CFBundleShortVersionString": "3.1", "n": 7}, f, fmt=plistlib.FMT_BINARY)
        self.assertEqual(self.dev("staged-version", binary_info), (0, "3.1\n", ""))
        status, out, err = self.dev("plist-value", bundle, "NoSuchKey")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "[root-update] failed to read bundle plist value NoSuchKey: "
                              f"Entry \"NoSuchKey\" does not exist in {info}\n")
        status, out, err = self.dev("staged-version", os.path.join(self.work, "none.plist"))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("[root-update] failed to read staged bundle version: "), err)

        target = os.path.join(self.work, "copy.plist")
        self.assertEqual(self.dev("copy-plist", info, target), (0, "ok\n", ""))
        with open(info, "rb") as a, open(target, "rb") as b:
            self.assertEqual(a.read(), b.read())
        os.symlink(info, os.path.join(self.work, "linked.plist"))
        self.assertEqual(self.dev("copy-plist", os.path.join(self.work, "linked.plist"), target),
                         (1, "", f"[root-update] plist is not a regular file: {self.work}/linked.plist\n"))
        self.assertEqual(self.dev("copy-plist", os.path.join(self.work, "gone.plist"), target),
                         (1, "", f"[root-update] required installed plist is missing: {self.work}/gone.plist\n"))

    def test_resources_console_and_names(self):
        for name in ("agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt"):
            status, out, _ = run([DEV, "resource", name])
            with open(os.path.join(RESOURCES, name), "rb") as f:
                self.assertEqual((status, out), (0, f.read()))
        self.assertEqual(self.dev("resource", "nope"), (1, "", "no such resource\n"))

        # The console user is logind's: the user of seat0's active session.
        self.assertEqual(self.dev("console-field", "-n"), (0, f"{os.stat('/dev/console').st_uid}\n", ""))
        self.play_logind()
        self.assertEqual(self.dev("console-field", "-n"), (0, "\n", ""))
        self.play_logind(LogindSession("7", 501, seat="seat1"), LogindSession("2", 0, active=False))
        self.assertEqual(self.dev("console-field", "-n"), (0, "\n", ""))
        self.set_console_user(501)
        self.assertEqual(self.dev("console-field", "-n"), (0, "501\n", ""))
        self.assertEqual(self.dev("console-field", "-l"), (0, user_name_or_id(501) + "\n", ""))
        self.set_console_user(0)
        self.assertEqual(self.dev("console-field", "-l"), (0, "root\n", ""))
        self.assertEqual(self.dev("console-field", "-d"), (0, "\n", ""))

        # A copy in a bundle that names the application "Acme" and has an identifier.
        macos = "/Applications/Acme.app/Contents/MacOS"
        os.makedirs(macos)
        exe = self.copy_binary(DEV, macos, "vantorel-dev")
        self.assertEqual(sorted(os.listdir(macos)), ["libvantorel_unicode.so", "libvantorel_x11.so", "vantorel-dev"])
        write_bundle_files("/Applications/Acme.app", "Acme", "org.example.vantorel")
        text = b"Vantorel vantorel com.quendal.vantorel com.quendal.Vantorel\n"
        self.assertEqual(self.dev("app-name-fix", stdin=text, exe=exe),
                         (0, "Acme acme org.example.acme com.quendal.Acme\n", ""))
        self.assertEqual(self.dev("app-name-fix", "--bundle-id", "b.Vantorel", stdin=text, exe=exe),
                         (0, "Acme acme b.Acme com.quendal.Acme\n", ""))
        # The stock build: no bundle identifier, the edition's name.
        self.assertEqual(self.dev("app-name-fix", stdin=text), (0, "q8Molk q8molk com.quendal.q8molk com.quendal.q8Molk\n", ""))

    def test_a_bundle_copy_needs_its_modules_and_starts_without_them(self):
        text = b"Vantorel vantorel com.quendal.vantorel com.quendal.Vantorel\n"
        bare = "/Applications/Bare.app/Contents/MacOS"
        os.makedirs(bare)
        exe = self.copy_binary(DEV, bare, "vantorel-dev", modules=False)
        write_bundle_files("/Applications/Bare.app", "Acme", "org.example.vantorel")
        self.assertEqual(os.listdir(bare), ["vantorel-dev"])
        # Lowering the name needs the unicode module: without it the name stays as it is.
        status, out, err = self.dev("app-name-fix", stdin=text, exe=exe)
        self.assertEqual((status, out), (0, "Acme Acme org.example.Acme com.quendal.Acme\n"))


if __name__ == "__main__":
    main(sandbox=True)
