"""Close releases every held key before the process ends, run after run: 300 runs of
`vantorel-dev keys` (four side by side, each with a key of its own) press a key through
XTEST, record it as held and close; a witness on a connection of its own then finds
that key up."""
import subprocess
import threading

import harness
import xvfb_peer


class CloseReleasesHeldKeys(harness.SandboxTest):
    def setUp(self):
        super().setUp()
        self.server = xvfb_peer.start(self, screens=((800, 600),))

    def test_close_leaves_no_key_down_run_after_run(self):
        watcher = subprocess.Popen([xvfb_peer.witness_path(), "keys-down"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=self.server.env())
        self.addCleanup(lambda: (watcher.kill(), watcher.wait(), watcher.stdin.close(), watcher.stdout.close()))
        lock = threading.Lock()

        def down():
            with lock:
                watcher.stdin.write(b"?\n")
                watcher.stdin.flush()
                return watcher.stdout.readline().decode().split()

        left, failures = [], []
        # Without the sanitizer's leak check at exit, which would give the queue all
        # the time it needs: the process ends as soon as Close lets it.
        env = self.server.env(ASAN_OPTIONS="detect_leaks=0")

        def runs(key, code, keycode):
            try:
                for run in range(75):
                    tool = xvfb_peer.DevTool("keys", env)
                    try:
                        self.assertEqual(tool.ask(f"press {key}"), f"pressed keycode={keycode}")
                        self.assertEqual(tool.ask(f"hold {code}"), "held 1")
                        tool.proc.stdin.write(b"close\n")
                        tool.proc.stdin.flush()
                        self.assertEqual(tool.wait_exit(20), 255)
                    finally:
                        tool.kill()
                    if str(keycode) in down():
                        left.append((key, run))
            except Exception as e:  # reported by the test's thread
                failures.append(e)

        workers = [threading.Thread(target=runs, args=k)
                   for k in (('"F1"', 9, 67), ('"F2"', 13, 68), ('"F3"', 14, 69), ('"F4"', 15, 70))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        self.assertEqual(failures, [])
        self.assertEqual(left, [])
        self.assertEqual(down(), [])


if __name__ == "__main__":
    harness.main(sandbox=True, network=True, pid=True)
