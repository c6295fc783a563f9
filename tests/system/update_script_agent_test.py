"""The filled update script when the new agent keeps being respawned with a new pid
while agent_ready watches it: the snapshot never holds, the transaction rolls back to
the old bundle, daemon and agent, and the marker is touched."""
import os

from harness import binary, main
from launchd_sandbox import APP, BUNDLE, MACOS
from update_script_case import UpdateScriptCase

# The real agent for a moment, then an exit that keep-alive answers with a new process.
FLAPPING_AGENT = f"""#!/bin/sh
{MACOS}/{APP}-real "$@" &
sleep 1.5
kill $!
exit 1
"""


class AgentRespawned(UpdateScriptCase):
    def test_rollback_when_the_agent_never_settles(self):
        script = self.prepare()
        macos = f"{self.extracted}/Contents/MacOS"
        os.rename(f"{macos}/{APP}", f"{macos}/{APP}-real")
        with open(f"{macos}/{APP}", "w") as f:
            f.write(FLAPPING_AGENT)
        os.chmod(f"{macos}/{APP}", 0o755)
        self.assertEqual(self.run_script(script, timeout=230), 1)
        self.assertEqual(self.log_lines(), [
            "[root-update] Plist definitions written by new binary",
            "[root-update] CRITICAL: agent bootstrap failed, rolling back",
            "[root-update] Rollback daemon and agents verified healthy",
        ])
        self.assert_old_state_running()
        self.assertFalse(os.path.lexists(BUNDLE + ".failed-update"))


if __name__ == "__main__":
    main(sandbox=True, pid=True)
