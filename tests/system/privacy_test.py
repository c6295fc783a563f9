"""Privacy mode on a real X server: `vantorel-dev privacy` darkens every screen of a
two-screen Xvfb and puts the ramps back exactly, swallows hardware input (faked on the
"Xvfb keyboard"/"Xvfb mouse" devices) while XTest input passes, blacks the screens out
again after a mode change and a foreign gamma write, and survives a missing or lost
server. A witness on a connection of its own reads the ramps and the input events."""
import os
import signal
import subprocess

import harness
import xvfb_peer
from xvfb_peer import ramps, witness, xrandr


class PrivacyTool(xvfb_peer.DevTool):
    """A running `vantorel-dev privacy`; system log records come as "syslog: TEXT"."""

    def __init__(self, env, exe=None):
        super().__init__("privacy", env, exe)

    def syslog(self):
        return [l[len("syslog: "):] for l in self.lines if l.startswith("syslog: ")]

    def wait_syslog(self, text, timeout=20):
        return harness.wait_for(lambda: text in self.syslog(), timeout)


def all_zero(ramp):
    return all(v == 0 for channel in ramp[1:] for v in channel)


Listener = xvfb_peer.Listener


class PrivacyOnXvfb(harness.SandboxTest):
    def setUp(self):
        super().setUp()
        self.server = xvfb_peer.start(self)
        witness(self.server, "identity")
        self.before = ramps(self.server)
        self.assertEqual(sorted(self.before), ["0-screen", "1-screen"])

    def tool(self, env=None):
        tool = PrivacyTool(self.server.env() if env is None else env)
        self.addCleanup(tool.kill)
        return tool

    def test_darkens_both_screens_and_restores_them_exactly(self):
        tool = self.tool()
        self.assertEqual(tool.ask("impl"), "impl privacy_mode_impl_macos")
        self.assertEqual(tool.ask("on 0"), "error: Failed to turn on privacy mode")
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0")
        self.assertEqual(tool.ask("on 5"), "true")
        after = ramps(self.server)
        self.assertTrue(all(all_zero(r) for r in after.values()), after.keys())
        self.assertEqual(tool.ask("state"), "active=1 shutdown_requested=0 monitor_running=0 saved=2")
        self.assertEqual(tool.ask("owner"), "owner 5")
        self.assertEqual(tool.ask("on 5"), "true")
        self.assertEqual(tool.ask("check-on 5"), "true")
        self.assertEqual(tool.ask("on 7"), "error: Privacy occupied by another one.")
        self.assertEqual(tool.ask("check-on 7"), "error: Privacy occupied by another one.")
        self.assertEqual(tool.ask("off 7 OffByPeer"),
                         "error: Failed to turn off privacy mode that belongs to someone else.")
        self.assertEqual(tool.ask("check-off 7"),
                         "error: Failed to turn off privacy mode that belongs to someone else.")
        self.assertEqual(tool.ask("check-off 0"), "ok")
        self.assertEqual(tool.ask("switch privacy_mode_impl_other"), "ok")
        self.assertEqual(tool.ask("switch privacy_mode_impl_macos"), "ok")
        self.assertEqual(tool.ask("owner"), "owner 5")
        for bad in ("bogus", "on", "on x", "on 99999999999", "off 5 Later", "platform maybe", "wait -1", ""):
            self.assertEqual(tool.ask(bad), "error: bad command", bad)
        self.assertEqual(tool.ask("off 5 OffSucceeded"), "ok")
        self.assertEqual(ramps(self.server), self.before)
        self.assertEqual(tool.ask("owner"), "owner 0")
        self.assertEqual(tool.ask("off 7"), "ok")  # nobody owns it: turning off succeeds
        self.assertEqual(tool.ask("check-on 7"), "false")
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0")
        self.assertEqual(tool.close(), 0)
        self.assertEqual(tool.syslog(), [])

    def test_swallows_hardware_input_while_xtest_input_passes(self):
        tool = self.tool()
        self.assertEqual(tool.ask("on 3"), "true")
        listener = Listener(self.server, 1500)
        witness(self.server, "key", "Xvfb keyboard", "38")      # a
        witness(self.server, "key", "Xvfb keyboard", "50")      # Shift: modifiers too
        witness(self.server, "button", "Xvfb mouse", "1")
        witness(self.server, "key", "xtest", "39")
        witness(self.server, "button", "xtest", "3")
        events = listener.events()
        self.assertEqual(events, ["KeyPress detail=39 source=Virtual core XTEST keyboard",
                                  "KeyRelease detail=39 source=Virtual core XTEST keyboard",
                                  "ButtonPress detail=3 source=Virtual core XTEST pointer",
                                  "ButtonRelease detail=3 source=Virtual core XTEST pointer"])
        self.assertEqual(tool.ask("platform off"), "true")  # the tap goes with it
        listener = Listener(self.server, 800)
        witness(self.server, "key", "Xvfb keyboard", "40")
        self.assertEqual(listener.events(), ["KeyPress detail=40 source=Xvfb keyboard",
                                             "KeyRelease detail=40 source=Xvfb keyboard"])
        self.assertEqual(ramps(self.server), self.before)

    def test_a_device_another_client_holds_fails_the_turn_on_and_grabs_nothing(self):
        holder = subprocess.Popen([xvfb_peer.witness_path(), "grab", "Xvfb keyboard", "3000"],
                                  stdout=subprocess.PIPE, env=self.server.env())
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline(), b"ready\n")
        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "error: Failed to turn on privacy mode")
        self.assertEqual(ramps(self.server), self.before)
        listener = Listener(self.server, 800)
        witness(self.server, "button", "Xvfb mouse", "1")  # the mouse was let go again
        self.assertEqual(listener.events(), ["ButtonPress detail=1 source=Xvfb mouse",
                                             "ButtonRelease detail=1 source=Xvfb mouse"])
        self.assertEqual(tool.close(), 0)
        self.assertEqual(tool.syslog(), ["MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."])

    def test_blacks_out_again_after_a_mode_change_and_a_foreign_gamma_write(self):
        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "true")
        xrandr(self.server, "--screen", "0", "--newmode", "small", "20", "800", "810", "820", "830",
               "600", "610", "620", "630")
        xrandr(self.server, "--screen", "0", "--addmode", "screen", "small")
        xrandr(self.server, "--screen", "0", "--output", "screen", "--mode", "small")
        self.assertTrue(tool.wait_syslog("Starting blackout monitor: after display mode change"), tool.lines)
        changed = [l for l in tool.syslog() if l.endswith("mode changed during privacy mode, reapplying blackout")]
        self.assertEqual(len(changed), 1, tool.syslog())
        self.assertIn("monitor_running=1", tool.ask("state"))
        # Another client writes a ramp inside the window: the monitor undoes it.
        xrandr(self.server, "--screen", "1", "--output", "screen", "--gamma", "1:1:1")
        self.assertTrue(tool.wait_syslog("Gamma was restored by system, reapplying blackout"), tool.lines)
        self.assertTrue(all(all_zero(r) for r in ramps(self.server).values()))
        self.assertTrue(tool.wait_syslog("Blackout monitoring period ended", timeout=15), tool.lines)
        self.assertEqual(tool.ask("state"), "active=1 shutdown_requested=0 monitor_running=0 saved=2")
        # Outside the window a foreign write stays (as the README says).
        xrandr(self.server, "--screen", "1", "--output", "screen", "--gamma", "1:1:1")
        self.assertEqual(tool.ask("wait 600"), "ok")
        self.assertFalse(all_zero(ramps(self.server)["1-screen"]))
        self.assertEqual(tool.ask("off 5"), "ok")
        self.assertEqual(ramps(self.server)["0-screen"][1:], self.before["0-screen"][1:])

    def test_removed_and_added_screens(self):
        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "true")
        # Xvfb turns the CRTC off, then refuses to shrink the screen to nothing.
        xrandr(self.server, "--screen", "1", "--output", "screen", "--off", check=False)
        self.assertTrue(tool.wait_syslog("Starting blackout monitor: after display removal"), tool.lines)
        self.assertEqual(sorted(ramps(self.server)), ["0-screen"])
        xrandr(self.server, "--screen", "1", "--output", "screen", "--auto")
        self.assertTrue(tool.wait_syslog("Starting blackout monitor: after new display added"), tool.lines)
        added = [l for l in tool.syslog() if l.endswith("added during privacy mode, applying blackout")]
        self.assertEqual(len(added), 1, tool.syslog())
        self.assertTrue(all_zero(ramps(self.server)["1-screen"]))
        self.assertEqual(tool.ask("off 5"), "ok")
        self.assertEqual(ramps(self.server)["0-screen"], self.before["0-screen"])
        self.assertFalse(all_zero(ramps(self.server)["1-screen"]))

    def test_a_normal_exit_restores_and_a_killed_process_leaves_the_screens_dark(self):
        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "true")
        tool.proc.stdin.write(b"exit\n")
        tool.proc.stdin.flush()
        self.assertEqual(tool.proc.wait(10), 0)
        self.assertEqual(ramps(self.server), self.before)

        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "true")
        tool.proc.send_signal(signal.SIGKILL)
        tool.proc.wait(10)
        self.assertTrue(all(all_zero(r) for r in ramps(self.server).values()))
        xrandr(self.server, "--screen", "0", "--output", "screen", "--gamma", "1:1:1")
        self.assertFalse(all_zero(ramps(self.server)["0-screen"]))

    def test_a_lost_server_ends_nothing_but_the_connection(self):
        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "true")
        self.server.stop()
        self.assertEqual(tool.ask("platform off"), "true")
        self.assertTrue(tool.wait_syslog("Display with UUID 0-screen no longer online, skipping gamma restore"),
                        tool.lines)
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0")
        self.assertEqual(tool.ask("off 5"), "ok")
        self.assertEqual(tool.ask("on 5"), "error: Failed to turn on privacy mode")
        self.assertEqual(tool.close(), 0)
        self.assertIn("MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.", tool.syslog())


class PrivacyWithoutServer(harness.SandboxTest):
    def test_no_display_gives_the_failures(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        tool = PrivacyTool(env)
        self.addCleanup(tool.kill)
        self.assertEqual(tool.ask("on 5"), "error: Failed to turn on privacy mode")
        self.assertEqual(tool.ask("platform on"), "false")
        self.assertEqual(tool.ask("platform off"), "true")
        self.assertEqual(tool.ask("off 0"), "ok")
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0")
        self.assertEqual(tool.close(), 0)
        self.assertEqual(tool.syslog(), ["MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled."] * 2)

    def test_a_copy_without_its_x11_module_starts_and_fails_what_needs_it(self):
        server = xvfb_peer.start(self)
        bare = os.path.join(self.private_dir(), "MacOS")
        os.makedirs(bare)
        exe = self.copy_binary(harness.binary("vantorel-dev"), bare, "vantorel-dev", modules=False)
        tool = PrivacyTool(server.env(), exe)
        self.addCleanup(tool.kill)
        self.assertEqual(tool.ask("impl"), "impl privacy_mode_impl_macos")
        self.assertEqual(tool.ask("on 5"), "error: Failed to turn on privacy mode")
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0")
        self.assertEqual(tool.close(), 0)
        self.assertEqual(tool.syslog()[0], f"no displays and no input: cannot load the x11 module: {bare}/"
                                           "libvantorel_x11.so: cannot open shared object file: No such file or directory")


if __name__ == "__main__":
    harness.main(sandbox=True, network=True)
