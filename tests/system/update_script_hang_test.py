"""The filled update script when the new executable's "--write-plists" hangs: ended
after 60 s (status 124), its output appended to the log, the rollback restores the old
bundle, lists, daemon and agent and touches the marker."""
import os

from harness import main
from launchd_sandbox import BUNDLE
from update_script_case import UpdateScriptCase

HANGS_AND_SAYS = "#!/bin/sh\nif [ \"$1\" = \"--write-plists\" ]; then echo writing lists; exec /bin/sleep 600; fi\nexit 3\n"


class WritePlistsHangs(UpdateScriptCase):
    def test_rollback_after_write_plists_hang(self):
        script = self.prepare(new_service=HANGS_AND_SAYS)
        self.assertEqual(self.run_script(script), 1)
        self.assertGreater(self.elapsed, 60)
        self.assertEqual(self.log_lines(), [
            "[root-update] CRITICAL: new binary failed to write plists",
            "writing lists",
            "[root-update] Rollback daemon and agents verified healthy",
        ])
        self.assert_old_state_running()
        # The hanging writer was ended.
        self.assertEqual([p for p in os.listdir("/proc") if p.isdigit() and read_cmd(p) == b"/bin/sleep\x00600\x00"], [])


def read_cmd(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


if __name__ == "__main__":
    main(sandbox=True, pid=True)
