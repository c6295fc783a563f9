"""The rendezvous latency test (`vantorel-dev rendezvous-latency`) in a network namespace
of the test's own (loopback only): listening sockets play reachable servers, a closed
port an unreachable one. The candidates come from a forced, empty
"custom-rendezvous-server" and a forced "rendezvous-servers" list (taken once the
stored serial is above 3)."""
import os
import socket
import tempfile

from harness import SandboxTest, free_port, main, run
from net_support import DEV, dev_settings


def listener(test, port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)  # the kernel accepts; nobody needs to call accept()
    test.addCleanup(s.close)
    return s.getsockname()[1]


def home_with_serial(serial):
    home = tempfile.mkdtemp(prefix="latency-home-")
    code, out, err = run([DEV, "paths"], env=dict(os.environ, HOME=home))
    assert code == 0, err
    path = dict(line.split(": ", 1) for line in out.decode().splitlines())["config2"]
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(f"serial = {serial}\n")
    return home


class RendezvousLatencyTest(SandboxTest):
    def test_every_server_is_measured_and_the_fastest_kept(self):
        listener(self, 21116)  # "127.0.0.1" without a port is measured on 21116
        with_port = f"127.0.0.1:{listener(self)}"
        unreachable = f"127.0.0.1:{free_port()}"
        servers = ["127.0.0.1", with_port, unreachable]
        lines, err = dev_settings(["rendezvous-latency"],
                                  {"custom-rendezvous-server": "", "rendezvous-servers": ",".join(servers)},
                                  home=home_with_serial(4))
        reports = dict(line.split(" ") for line in lines[:3])
        self.assertEqual(sorted(reports), sorted(servers), lines)
        self.assertEqual(reports[unreachable], "-1")
        reachable = {s: int(reports[s]) for s in servers[:2]}
        self.assertTrue(all(v > 0 for v in reachable.values()), reachable)
        fastest = min(reachable, key=reachable.get)
        self.assertEqual(lines[3:], [f"rendezvous_server {fastest}", "table 0"], err)
        self.assertIn(f"Update rendezvous_server in config to {fastest}", err)

    def test_one_server_is_not_measured(self):
        port = listener(self)
        for settings, serial in (({"custom-rendezvous-server": f"127.0.0.1:{port}"}, 4),
                                 ({"custom-rendezvous-server": "",
                                   "rendezvous-servers": f"127.0.0.1:{port},127.0.0.2:{port}"}, 3)):
            with self.subTest(settings=settings, serial=serial):
                lines, err = dev_settings(["rendezvous-latency"], settings, home=home_with_serial(serial))
                self.assertEqual(lines, ["rendezvous_server ", "table 0"], err)


if __name__ == "__main__":
    main(sandbox=True, network=True, pid=True)
