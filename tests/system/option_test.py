"""Option and local-option look-up through `vantorel-dev`, in a private HOME: the
layering forced over stored over default, what is stored in the files, and the
settings maps filled through the developers' test hook."""
import os
import shutil
import tempfile
import unittest

from harness import binary, main, run

DEV = binary("vantorel-dev")
CONF = "Library/Preferences/com.quendal.q8Molk"


class Options(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vantorel-option-")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VANTOREL_APPNAME", "VANTOREL_DEV_SETTINGS")}
        self.env["HOME"] = self.home

    def tearDown(self):
        shutil.rmtree(self.home)

    def dev(self, *args, status=0):
        code, out, err = run([DEV, *args], env=self.env)
        self.assertEqual(code, status, err)
        return out.decode(), err.decode()

    def get(self, key, cmd="option"):
        return self.dev(cmd, "get", key)[0].removesuffix("\n")

    def hook(self, text):
        path = os.path.join(self.home, "settings.txt")
        with open(path, "w") as f:
            f.write(text)
        self.env["VANTOREL_DEV_SETTINGS"] = path

    def file(self, name):
        path = os.path.join(self.home, CONF, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def test_without_custom_client_the_build_forces_the_servers(self):
        self.assertEqual(self.get("api-server"), "")
        forced = self.get("custom-rendezvous-server")
        self.assertNotEqual(forced, "")
        self.dev("option", "set", "custom-rendezvous-server", "my.server")
        self.dev("option", "set", "api-server", "http://my.server")
        self.assertEqual(self.get("custom-rendezvous-server"), forced)
        self.assertEqual(self.get("api-server"), "")
        self.assertIsNone(self.file("q8Molk2.toml"))  # nothing was worth saving

        self.dev("option", "set", "allow-websocket", "Y")
        self.dev("option", "set", "enable-lan-discovery", "N")
        self.assertEqual(self.get("allow-websocket"), "Y")
        self.assertIn("allow-websocket", self.file("q8Molk2.toml"))
        lines = self.dev("options")[0].splitlines()
        self.assertEqual(lines, sorted(lines))
        self.assertIn("allow-websocket=Y", lines)
        self.assertIn("api-server=", lines)
        self.assertIn(f"custom-rendezvous-server={forced}", lines)

        self.dev("option", "set", "allow-websocket", "")
        self.assertEqual(self.get("allow-websocket"), "")
        self.assertNotIn("allow-websocket", self.file("q8Molk2.toml"))

    def test_hook_maps_show_forced_over_stored_over_default(self):
        self.hook("DEFAULT_SETTINGS theme=dark\n"
                  "DEFAULT_SETTINGS lang=de\n"
                  "OVERWRITE_SETTINGS approve-mode=click\n"
                  "\n"
                  "OVERWRITE_SETTINGS empty-forced=\n")
        self.assertEqual(self.get("theme"), "dark")
        self.dev("option", "set", "theme", "dark")  # equal to the default
        self.assertIsNone(self.file("q8Molk2.toml"))
        self.dev("option", "set", "theme", "light")
        self.dev("option", "set", "approve-mode", "password")
        self.assertEqual(self.get("theme"), "light")
        self.assertEqual(self.get("approve-mode"), "click")
        self.assertEqual(self.get("empty-forced"), "")
        lines = self.dev("options")[0].splitlines()
        for want in ("approve-mode=click", "empty-forced=", "lang=de", "theme=light"):
            self.assertIn(want, lines)
        # Without the hook the stored value is all there is.
        del self.env["VANTOREL_DEV_SETTINGS"]
        self.assertEqual(self.get("theme"), "light")
        self.assertEqual(self.get("lang"), "")

    def test_local_options_and_their_file(self):
        self.hook("DEFAULT_LOCAL_SETTINGS theme=dark\nOVERWRITE_LOCAL_SETTINGS forced=F\n")
        self.assertEqual(self.get("theme", "local-option"), "dark")
        self.assertIsNone(self.file("q8Molk_local.toml"))
        self.dev("local-option", "set", "forced", "x")
        self.dev("local-option", "set", "theme", "dark")
        self.assertIsNone(self.file("q8Molk_local.toml"))
        self.dev("local-option", "set", "lang", "default")
        self.dev("local-option", "set", "remote-note", "it's")
        self.assertEqual(self.get("forced", "local-option"), "F")
        self.assertEqual(self.get("lang", "local-option"), "")
        self.assertEqual(self.file("q8Molk_local.toml"),
                         "remote_id = ''\n"
                         "kb_layout_type = ''\n"
                         "size = [\n    0,\n    0,\n    0,\n    0,\n]\n"
                         "fav = []\n"
                         "\n[options]\n"
                         "lang = ''\n"
                         "remote-note = \"it's\"\n"
                         "\n[ui_flutter]\n")
        mode = os.stat(os.path.join(self.home, CONF, "q8Molk_local.toml")).st_mode & 0o777
        self.assertEqual(mode, 0o600)

    def test_bad_input(self):
        self.dev("option", "get", status=2)
        self.dev("option", "set", "k", status=2)
        self.dev("local-option", "frob", "k", status=2)
        self.dev("options", "extra", status=2)
        self.assertEqual(self.get("no-such-option"), "")
        self.hook("NO_SUCH_MAP k=v\n")
        _, err = self.dev("option", "get", "k", status=2)
        self.assertIn("settings.txt:1", err)
        self.hook("DEFAULT_SETTINGS =v\n")
        self.dev("options", status=2)
        self.env["VANTOREL_DEV_SETTINGS"] = os.path.join(self.home, "missing")
        self.dev("options", status=2)
        del self.env["VANTOREL_DEV_SETTINGS"]
        # A save that cannot happen is reported, not taken for success.
        with open(os.path.join(self.home, "Library"), "w"):
            pass
        _, err = self.dev("option", "set", "k", "v", status=1)
        self.assertIn("skipping save", err)
        _, err = self.dev("local-option", "set", "k", "v", status=1)
        self.assertIn("Failed to create directory", err)

    def test_file_changed_behind_the_tool(self):
        self.dev("local-option", "set", "a", "1")
        path = os.path.join(self.home, CONF, "q8Molk_local.toml")
        with open(path, "w") as f:
            f.write("size = [1, 2, 3]\n")  # unreadable: defaults, then overwritten
        self.assertEqual(self.get("a", "local-option"), "")
        self.dev("local-option", "set", "b", "2")
        self.assertIn("b = '2'", self.file("q8Molk_local.toml"))
        self.assertNotIn("size = [1, 2, 3]", self.file("q8Molk_local.toml"))


if __name__ == "__main__":
    main()
