"""Key injection on a real X server: `vantorel-dev keys` maps keys through the layouts
that setxkbmap installs (us, fr, de), posts key-ups through XTEST that a witness on a
connection of its own sees with their keycodes, posts nothing for codes without a key,
releases held keys before `close` ends the process, and works without a server. The
codec probe runs the real child (vantorel-dev, whose end VANTOREL_DEV_PROBE_CHILD picks);
the service answers --check-hwcodec-config by exiting at once."""
import os
import subprocess

import harness
import xvfb_peer
from xvfb_peer import Listener, setxkbmap

XTEST = "Virtual core XTEST keyboard"

# Per layout: (KEY, code, X keycode).
LAYOUT_KEYS = {
    "us": [('{"Layout":"a"}', 0, 38), ('{"Layout":"z"}', 6, 52), ('"F5"', 96, 71)],
    "fr": [('{"Layout":"a"}', 12, 24), ('{"Layout":"z"}', 13, 25), ('{"Layout":"q"}', 0, 38),
           ('{"Layout":"é"}', 19, 11), ('{"Layout":"1"}', 18, 10)],
    "de": [('{"Layout":"z"}', 16, 29), ('{"Layout":"y"}', 6, 52), ('{"Layout":"-"}', 27, 20),
           ('{"Layout":"ß"}', 27, 20), ('"Command"', 55, 133)],
}


def keys_tool(test, env):
    tool = xvfb_peer.DevTool("keys", env)
    test.addCleanup(tool.kill)
    return tool


class KeysOnXvfb(harness.SandboxTest):
    def setUp(self):
        super().setUp()
        self.server = xvfb_peer.start(self, screens=((800, 600),))

    def test_key_ups_arrive_with_the_keycodes_of_each_layout(self):
        tool = keys_tool(self, self.server.env())
        for layout, keys in LAYOUT_KEYS.items():
            setxkbmap(self.server, "-layout", layout)
            self.assertEqual(tool.ask("layout"), f"layout {layout}")
            listener = Listener(self.server, 2500)
            for key, code, keycode in keys:
                self.assertEqual(tool.ask(f"map {key}"), f"code {code}", (layout, key))
                # A release of a key that is not down gives no event: press it first.
                self.assertEqual(tool.ask(f"press {key}"), f"pressed keycode={keycode}")
                self.assertEqual(tool.ask(f"key-up {key}"), f"posted code={code} keycode={keycode}")
            events = listener.events()
            want = []
            for _, _, keycode in keys:
                want += [f"KeyPress detail={keycode} source={XTEST}", f"KeyRelease detail={keycode} source={XTEST}"]
            self.assertEqual(events, want, layout)
        # Dead keys are not mapped: "^" (dead on de and fr) has no code at all.
        self.assertEqual(tool.ask('map {"Layout":"^"}'), "code 65535")
        setxkbmap(self.server, "-layout", "de,fr", "-variant", ",azerty")
        self.assertEqual(tool.ask("layout"), "layout de")
        self.assertEqual(tool.close(), 0)
        maps = [l for l in tool.lines if "Create keyboard map for" in l]
        self.assertEqual([l.rsplit(" ", 1)[1] for l in maps], ["us", "fr", "de"], tool.lines)

    def test_codes_without_a_key_send_nothing(self):
        tool = keys_tool(self, self.server.env())
        listener = Listener(self.server, 1500)
        self.assertEqual(tool.ask('key-up {"Raw":300}'), "posted code=300 keycode=none")
        self.assertEqual(tool.ask('key-up "Insert"'), "posted code=65535 keycode=none")
        self.assertEqual(tool.ask('key-up {"Raw":63}'), "posted code=63 keycode=none")  # fn
        self.assertEqual(tool.ask('press {"Raw":65535}'), "pressed keycode=none")
        self.assertEqual(listener.events(), [])
        self.assertEqual(len(tool.matching("Cannot map macOS Ovrin key-up to a keycode")), 1, tool.lines)
        for bad in ('key-up "Nope"', "map {", 'map {"Raw":70000}', "hold x", "hold 1 -5", "hold-raw 4",
                    "sim-init Elsewhere", "bogus"):
            self.assertTrue(tool.ask(bad).startswith("error: "), bad)
        self.assertEqual(tool.close(), 0)

    def test_close_releases_the_held_keys_before_the_process_ends(self):
        tool = keys_tool(self, self.server.env())
        listener = Listener(self.server, 3000)
        self.assertEqual(tool.ask('press "F5"'), "pressed keycode=71")
        self.assertEqual(tool.ask('press {"Layout":"a"}'), "pressed keycode=38")
        self.assertEqual(tool.ask("hold 16"), "held 1")
        self.assertEqual(tool.ask("hold 10096 5"), "held 2")
        self.assertEqual(tool.ask("hold 76"), "held 3")  # no key: released as nothing
        tool.proc.stdin.write(b"close\n")
        tool.proc.stdin.flush()
        self.assertEqual(tool.wait_exit(20), 255)
        events = listener.events()
        for keycode in (71, 38):
            self.assertIn(f"KeyRelease detail={keycode} source={XTEST}", events)
        fixed = [i for i, l in enumerate(tool.lines) if "Fixed" in l]
        done = [i for i, l in enumerate(tool.lines) if "fix_key_down_timeout_at_exit" in l]
        self.assertEqual(len(fixed), 2, tool.lines)
        self.assertEqual(len(done), 1, tool.lines)
        self.assertLess(max(fixed), done[0])

    def test_the_sweep_releases_at_six_minutes_and_raw_keys_need_the_simulator(self):
        tool = keys_tool(self, self.server.env())
        self.assertEqual(tool.ask("hold 16 359000"), "held 1")
        self.assertEqual(tool.ask("sweep"), "released 0 held 1")
        self.assertEqual(tool.ask("hold 16 360000"), "held 1")
        self.assertEqual(tool.ask("hold-raw 4 12"), "held 2")
        self.assertEqual(tool.ask("sweep"), "released 1 held 1")
        self.assertEqual(tool.ask("sweep-exit"), "released 1 held 0")
        self.assertTrue(tool.matching("Failed to inject macOS key-up: virtual input is not initialized"), tool.lines)
        # The exit variant runs once per process.
        self.assertEqual(tool.ask("hold 16"), "held 1")
        self.assertEqual(tool.ask("sweep-exit"), "released 0 held 1")
        self.assertEqual(tool.close(), 0)
        self.assertEqual(len(tool.matching("fix_key_down_timeout_at_exit")), 1, tool.lines)

        tool = keys_tool(self, self.server.env())
        listener = Listener(self.server, 1500)
        self.assertEqual(tool.ask("sim-init HID"), "ok")
        self.assertEqual(tool.ask('press {"Raw":12}'), "pressed keycode=24")
        self.assertEqual(tool.ask("hold-raw 4 12"), "held 1")
        self.assertEqual(tool.ask("sweep-exit"), "released 1 held 0")
        self.assertEqual(listener.events(), [f"KeyPress detail=24 source={XTEST}", f"KeyRelease detail=24 source={XTEST}"])
        self.assertEqual(tool.close(), 0)


class WithoutServer(harness.SandboxTest):
    def test_no_display_means_no_event_source(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        tool = keys_tool(self, env)
        self.assertEqual(tool.ask("layout"), "layout none")
        self.assertEqual(tool.ask('map {"Layout":"a"}'), "code 0")
        for _ in range(3):
            self.assertEqual(tool.ask('key-up "F5"'), "not posted")
        self.assertEqual(tool.ask("sim-init Session"), "ok")
        self.assertEqual(tool.ask("hold-raw 4 1"), "held 1")
        self.assertEqual(tool.ask("sweep-exit"), "released 1 held 0")
        self.assertEqual(tool.close(), 0)
        self.assertEqual(len(tool.matching("Failed to inject macOS Ovrin key-up: event source is not initialized")), 1)
        self.assertTrue(tool.matching("1 failures at this log site since last report; latest error: "
                                      "Failed to create macOS KeyRelease: CGEventCreateKeyboardEvent returned null"))


def probe(env_value, timeout=60):
    env = dict(os.environ, VANTOREL_DEV_PROBE_CHILD=env_value)
    return harness.run([harness.binary("vantorel-dev"), "codec-probe"], env=env, timeout=timeout)


class CodecProbe(harness.SandboxTest):
    def test_the_child_exits_or_dies_of_a_signal(self):
        for value, text in (("exit:3", "exit status: 3"), ("signal:15", "signal: 15 (SIGTERM)")):
            status, out, err = probe(value)
            self.assertEqual((status, out), (0, b"started\n"))
            self.assertIn(f"Check hwcodec config, exit with: {text}", err.decode(), value)

    def test_a_hanging_child_is_killed_after_thirty_seconds(self):
        status, out, err = probe("hang", timeout=90)
        self.assertEqual((status, out), (0, b"started\n"))
        err = err.decode()
        self.assertTrue("Check hwcodec config, exit with: signal: 9 (SIGKILL)" in err or
                        "Check hwcodec config, wait result: signal: 9 (SIGKILL)" in err, err)

    def test_the_service_answers_the_probe_by_exiting_and_creates_nothing(self):
        def files():
            found = set()
            for root in list(harness.FIXED_PATHS) + [self.home]:
                for d, dirs, names in os.walk(root):
                    found.update(os.path.join(d, n) for n in dirs + names)
            return found

        before = files()
        status, out, err = harness.run([harness.binary("service"), "--check-hwcodec-config"], timeout=30)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(files(), before)


if __name__ == "__main__":
    harness.main(sandbox=True, network=True, pid=True)
