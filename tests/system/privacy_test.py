"""Privacy mode on a real X server: `vantorel-dev privacy` darkens every screen of a
two-screen Xvfb and puts the ramps back exactly, swallows hardware input (faked on the
"Xvfb keyboard"/"Xvfb mouse" devices) while XTest input passes, blacks the screens out
again after a mode change and a foreign gamma write, and survives a missing or lost
server. A witness on a connection of its own reads the ramps and the input events.

Against other X clients and the server itself, ON means dark and blocked or the tool
says it is off: a client that attaches the grabbed devices again or marks a keyboard
as an XTEST device, a server that dies, a screen unplugged while ON. A normal exit
keeps its bound while the server does not answer, and Close in a "--server" process
turns privacy mode off before the process ends."""
import os
import signal
import subprocess
import time

import harness
import xvfb_peer
from xvfb_peer import devices, ramps, witness, xinput, xrandr


class PrivacyTool(xvfb_peer.DevTool):
    """A running `vantorel-dev privacy`; system log records come as "syslog: TEXT"."""

    def __init__(self, env, exe=None, server_role=False):
        super().__init__("privacy", env, exe, server_role)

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

    def test_a_lost_server_ends_privacy_mode(self):
        tool = self.tool()
        self.assertEqual(tool.ask("on 5"), "true")
        self.server.stop()
        self.assertTrue(tool.wait_syslog("Executing deferred privacy mode shutdown"), tool.lines)
        self.assertEqual(tool.syslog()[:3], ["Display system lost during privacy mode, exiting privacy mode",
                                             "Privacy mode shutdown requested: Lost the display system",
                                             "Executing deferred privacy mode shutdown"])
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0", tool.lines)
        self.assertEqual(tool.ask("platform off"), "true")
        self.assertEqual(tool.ask("off 5"), "ok")
        self.assertEqual(tool.ask("on 5"), "error: Failed to turn on privacy mode")
        self.assertEqual(tool.close(), 0)
        self.assertEqual(tool.syslog()[-1], "MacSetPrivacyMode: Failed to create CGEventTap; input blocking not enabled.")


XTEST_KEY = ["KeyPress detail=39 source=Virtual core XTEST keyboard",
             "KeyRelease detail=39 source=Virtual core XTEST keyboard"]
HARDWARE = (("Xvfb keyboard", "Virtual core keyboard"), ("Xvfb mouse", "Virtual core pointer"))


class OnMeansDarkAndBlocked(harness.SandboxTest):
    """One row per thing another X client, or the server, does to privacy mode; each
    row checks what the screens and a witness show, not only the tool's answers."""

    def fresh(self, display=None):
        server = xvfb_peer.start(self, display=display)
        witness(server, "identity")
        self.before = ramps(server)
        return server

    def assert_dark_and_blocked(self, server, tool):
        self.assertTrue(tool.ask("state").startswith("active=1 "))
        self.assertTrue(all(all_zero(r) for r in ramps(server).values()))
        listener = Listener(server, 1200)
        witness(server, "key", "Xvfb keyboard", "38")
        witness(server, "button", "Xvfb mouse", "1")
        witness(server, "key", "xtest", "39")  # what passes: the listener hears it
        self.assertEqual(listener.events(), XTEST_KEY)

    def wait_floating(self, server):
        """The tool holds every hardware device (a grabbed device floats)."""
        return harness.wait_for(lambda: all(devices(server)[d] == "floating" for d, _ in HARDWARE), 5)

    def reattached(self, server, tool):
        self.assertEqual(tool.ask("on 5"), "true")
        for device, master in HARDWARE:
            xinput(server, "reattach", device, master)
        self.wait_floating(server)
        self.assert_dark_and_blocked(server, tool)

    def forged_before_on(self, server, tool):
        for device, _ in HARDWARE:
            xinput(server, "set-int-prop", device, "XTEST Device", "8", "1")
        self.assertEqual(tool.ask("on 5"), "true")
        self.assert_dark_and_blocked(server, tool)

    def forged_then_disabled_and_enabled(self, server, tool):
        self.assertEqual(tool.ask("on 5"), "true")
        for device, _ in HARDWARE:
            xinput(server, "set-int-prop", device, "XTEST Device", "8", "1")
            xinput(server, "disable", device)
            xinput(server, "enable", device)
        self.wait_floating(server)
        self.assert_dark_and_blocked(server, tool)

    def server_lost_and_started_again(self, server, tool):
        self.assertEqual(tool.ask("on 5"), "true")
        server.stop()
        self.assertTrue(tool.wait_syslog("Executing deferred privacy mode shutdown"), tool.lines)
        self.assertEqual(tool.ask("state"), "active=0 shutdown_requested=0 monitor_running=0 saved=0")
        again = self.fresh(display=server.display)
        self.assertEqual(tool.ask("on 5"), "true")  # its owner asks again: the new server goes dark
        self.assert_dark_and_blocked(again, tool)
        self.assertEqual(tool.ask("off 5"), "ok")
        self.assertEqual(ramps(again), self.before)

    def unplugged_while_on(self, server, tool):
        self.assertEqual(tool.ask("on 5"), "true")
        xrandr(server, "--screen", "1", "--output", "screen", "--off", check=False)
        self.assertTrue(tool.wait_syslog("Starting blackout monitor: after display removal"), tool.lines)
        self.assertEqual(tool.ask("off 5"), "ok")
        xrandr(server, "--screen", "1", "--output", "screen", "--auto")
        self.assertTrue(harness.wait_for(lambda: [l for l in tool.syslog() if l.endswith(
            "(UUID: 1-screen) is back, restoring its saved gamma")], 5), tool.lines)
        self.assertEqual(ramps(server), self.before)
        self.assertTrue(tool.ask("state").startswith("active=0 "))

    def test_rows(self):
        for row in (self.reattached, self.forged_before_on, self.forged_then_disabled_and_enabled,
                    self.server_lost_and_started_again, self.unplugged_while_on):
            with self.subTest(row.__name__):
                server = self.fresh()
                tool = PrivacyTool(server.env())
                try:
                    row(server, tool)
                finally:
                    tool.kill()
                    server.stop()


class ExitBound(harness.SandboxTest):
    def test_a_normal_exit_keeps_its_bound_while_the_server_does_not_answer(self):
        for how in ("stopped", "grabbed"):
            with self.subTest(how):
                server = xvfb_peer.start(self)
                witness(server, "identity")
                tool = PrivacyTool(server.env())
                self.addCleanup(tool.kill)
                self.assertEqual(tool.ask("on 5"), "true")
                # A monitor window: its ticks wait on the server, holding the state lock.
                xrandr(server, "--screen", "0", "--newmode", "small", "20", "800", "810", "820", "830",
                       "600", "610", "620", "630")
                xrandr(server, "--screen", "0", "--addmode", "screen", "small")
                xrandr(server, "--screen", "0", "--output", "screen", "--mode", "small")
                self.assertTrue(tool.wait_syslog("Starting blackout monitor: after display mode change"), tool.lines)
                holder = None
                if how == "stopped":
                    os.kill(server.proc.pid, signal.SIGSTOP)
                else:
                    holder = subprocess.Popen([xvfb_peer.witness_path(), "grab-server", "30000"],
                                              stdout=subprocess.PIPE, env=server.env())
                    self.assertEqual(holder.stdout.readline(), b"ready\n")
                try:
                    time.sleep(1.5)  # a tick is waiting now
                    started = time.monotonic()
                    tool.proc.stdin.write(b"exit\n")
                    tool.proc.stdin.flush()
                    try:
                        status = tool.proc.wait(10)
                    except subprocess.TimeoutExpired:
                        status = None
                    elapsed = time.monotonic() - started
                finally:
                    if holder is not None:
                        holder.kill()
                        holder.wait()
                        holder.stdout.close()
                    else:
                        os.kill(server.proc.pid, signal.SIGCONT)
                self.assertEqual(status, 0, (elapsed, tool.lines))
                self.assertLess(elapsed, 2.5, tool.lines)  # the hook's one second, and the exit around it
                tool.kill()
                server.stop()


class CloseInAServerProcess(harness.SandboxTest):
    def test_close_turns_privacy_mode_off_before_the_process_ends(self):
        server = xvfb_peer.start(self)
        witness(server, "identity")
        before = ramps(server)
        tool = PrivacyTool(server.env(), server_role=True)
        self.addCleanup(tool.kill)
        self.assertEqual(tool.ask("on 5"), "true")
        self.assertTrue(all(all_zero(r) for r in ramps(server).values()))
        self.assertEqual(tool.ask("serve _p"), "ok")
        self.assertTrue(harness.wait_for(lambda: tool.matching("Started ipc_p server"), 20), tool.lines)
        status, out, err = harness.run([harness.binary("vantorel-dev"), "ipc-call", "_p"], b'{"t":"Close"}\n')
        self.assertEqual(status, 0, err)
        self.assertEqual(tool.wait_exit(20), 255)
        self.assertTrue(tool.matching("Receive close message"), tool.lines)
        self.assertEqual(ramps(server), before)
        listener = Listener(server, 800)
        witness(server, "key", "Xvfb keyboard", "40")
        self.assertEqual(listener.events(), ["KeyPress detail=40 source=Xvfb keyboard",
                                             "KeyRelease detail=40 source=Xvfb keyboard"])
        self.assertEqual(tool.syslog(), [])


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
