"""The protected IPC server through `vantorel-dev serve` and `ipc-call`, in a sandbox.

Copies of vantorel-dev play the product: "service" is the server, a copy named like
the application beside it is the product's own client. Peers of other executables
(Debian's python3, misnamed or misplaced copies) and of other users must be refused.
"""
import os
import socket
import stat
import subprocess
import time
import unittest

from harness import (PYTHON, LogindSession, SandboxTest, Server, as_user, binary, frame, main, run,
                     wait_for)

DEV = binary("vantorel-dev")
APP = "q8Molk"
SERVICE_DIR = f"/tmp/{APP}-service"
SOCKET = SERVICE_DIR + "/ipc_service"
STRANGER = 4242
OTHER = 4343

SYNC = '{"t":"SyncConfig","c":null}'
OPTIONS = '{"t":"Options","c":null}'
TEST = '{"t":"Test"}'  # handled without an answer


# A client that is not ours: sends bytes, reports what came back.
RAW_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(3)
try:
    s.sendall(bytes.fromhex(sys.argv[2]))
    data = s.recv(100)
    print("data:" + data.hex() if data else "closed")
except (ConnectionResetError, BrokenPipeError):
    print("closed")
except socket.timeout:
    print("timeout")
"""

# Connects and closes again as fast as it can, for the given seconds.
FLOOD_CLIENT = r"""
import socket, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(sys.argv[1])
    except OSError:
        pass
    s.close()
"""


class IpcTest(SandboxTest):
    def setUp(self):
        super().setUp()
        self.bundle = self.private_dir()
        self.service = self.copy_binary(DEV, self.bundle, "service")
        self.app = self.copy_binary(DEV, self.bundle, APP)

    def start(self, exe=None, postfix="_service", started=True):
        server = Server(exe or self.service, postfix)
        self.addCleanup(server.stop)
        if started:
            self.assertTrue(server.wait_log("Started "), server.log())
        return server

    def call(self, lines, exe=None, postfix="_service", user=None, hex=False):
        """ipc-call with these lines; gives the printed lines."""
        args = (as_user(user) if user is not None else []) + [exe or self.app, "ipc-call", postfix]
        if hex:
            args.append("--hex")
        status, out, err = run(args, ("\n".join(lines) + "\n").encode())
        self.assertEqual(status, 0, err)
        # The records a sync answer carries differ per run; that it came is what counts.
        return ["(sync reply)" if l.startswith('{"t":"SyncConfig","c":[') else l
                for l in out.decode().splitlines()]

    def raw_client(self, payload, path=SOCKET):
        status, out, err = run([PYTHON, "-c", RAW_CLIENT, path, frame(payload).hex()])
        self.assertEqual(status, 0, err)
        return out.decode().strip()

    def fake_server(self, reply, uid=0, user=None):
        return self.start_fake_server(SOCKET, reply, uid=uid, user=user)


class ServiceChannel(IpcTest):
    def test_directory_socket_and_pid_file(self):
        server = self.start()
        self.assertTrue(server.matching("Started protected ipc service server: postfix=_service"))
        st = os.lstat(SERVICE_DIR)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o711))
        st = os.lstat(SOCKET)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o666))
        st = os.lstat(SOCKET + ".pid")
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        with open(SOCKET + ".pid") as f:
            self.assertEqual(f.read(), str(server.proc.pid))

    def test_product_executables_pass_and_only_sync_reaches_the_handler(self):
        server = self.start()
        # An admitted sync request is answered, and the connection stays open for the
        # next one.
        self.assertEqual(self.call([SYNC, SYNC, OPTIONS]), ["(sync reply)", "(sync reply)", "(closed)"])
        self.assertTrue(server.wait_log(
            "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
            "data_kind=Discriminant(11), peer_uid=Some(0)"), server.log())
        # The service's own file passes as well.
        self.assertEqual(self.call([SYNC], exe=self.service), ["(sync reply)"])
        self.assertTrue(server.wait_log(
            "ipc '_service' connection closed: reset by the peer"), server.log())

        before = len(server.lines)
        self.assertEqual(self.call(["not json", SYNC]), ["(closed)"])
        self.assertEqual(self.call(["ff00"], hex=True), ["(closed)"])  # not UTF-8
        time.sleep(0.3)
        self.assertEqual(server.lines[before:], [])  # ended without a record

    def test_foreign_executables_are_refused_unread(self):
        server = self.start()
        self.assertEqual(self.raw_client(SYNC.encode()), "closed")
        refused = server.wait_log("due to executable mismatch: postfix=_service")
        self.assertTrue(refused, server.log())
        self.assertIn("err=Peer executable path mismatch on ipc channel '_service': peer_pid=",
                      refused[0])
        self.assertIn(f"peer_exe='{os.path.realpath(PYTHON)}', current_exe='{self.service}'",
                      refused[0])

        elsewhere = self.private_dir()
        for exe in (self.copy_binary(DEV, self.bundle, APP + "-helper"),
                    self.copy_binary(DEV, elsewhere, "service"),
                    self.copy_binary(DEV, elsewhere, APP)):
            with self.subTest(exe=exe):
                self.assertEqual(self.call([SYNC], exe=exe), ["(closed)"])
        self.assertEqual(len(server.matching("due to executable mismatch")), 4)

    def test_names_ignore_ascii_letter_case(self):
        server = self.start()
        for name in ("SERVICE", "Q8MOLK", "q8molk"):
            with self.subTest(name=name):
                exe = self.copy_binary(DEV, self.bundle, name)
                self.assertEqual(self.call([SYNC], exe=exe), ["(sync reply)"])
        self.assertFalse(server.matching("Rejected"))

    def test_uinput_channel_admits_only_the_same_file(self):
        postfix = "_uinput_test"
        server = self.start(postfix=postfix)
        self.assertTrue(server.matching(f"Started ipc{postfix} server at path: {SERVICE_DIR}/ipc{postfix}"))
        self.assertEqual(self.call([SYNC], postfix=postfix), ["(closed)"])
        self.assertTrue(server.wait_log("due to executable mismatch: postfix=_uinput_test"))
        # Every message reaches the handler here, and an unreadable frame is skipped.
        replies = self.call(["garbage", TEST, OPTIONS], exe=self.service, postfix=postfix)
        self.assertEqual(replies[:2], ["(no reply)", "(no reply)"])
        self.assertTrue(replies[2].startswith('{"t":"Options","c":{'), replies)

    def test_only_root_and_the_console_user_pass(self):
        """The console user is the user of seat0's active session as logind publishes
        it; where no logind runs, the owner of /dev/console (root's here)."""
        cases = [
            # what logind publishes (None: no logind runs), admitted, active_uid shown
            (None, False, f"Some({os.stat('/dev/console').st_uid})"),
            ((), False, "None"),
            ((LogindSession("3", STRANGER, seat="seat1"),), False, "None"),
            ((LogindSession("4", STRANGER, active=False), LogindSession("5", OTHER)), False, f"Some({OTHER})"),
            ((LogindSession("2", STRANGER),), True, None),
        ]
        for sessions, admitted, active_uid in cases:
            with self.subTest(sessions=sessions and [(x.seat, x.uid, x.active) for x in sessions]):
                if sessions is not None:
                    self.play_logind(*sessions)
                server = self.start()
                self.assertEqual(self.call([SYNC], user=STRANGER), ["(sync reply)" if admitted else "(closed)"])
                self.assertEqual(self.call([SYNC]), ["(sync reply)"])  # root always passes
                if not admitted:
                    self.assertTrue(server.wait_log(
                        "Rejected unauthorized connection on protected service-scoped IPC channel: "
                        f"postfix=_service, peer_uid=Some({STRANGER}), active_uid={active_uid}"), server.log())
                else:
                    self.assertFalse(server.matching("Rejected"), server.log())
                server.stop()

    def test_refused_user_record_is_throttled(self):
        server = self.start()
        text = "Rejected unauthorized connection on protected service-scoped IPC channel:"
        for _ in range(3):
            self.assertEqual(self.call([SYNC], user=OTHER), ["(closed)"])
        time.sleep(0.3)
        self.assertEqual(len(server.matching(text)), 1)
        time.sleep(5)
        self.assertEqual(self.call([SYNC], user=OTHER), ["(closed)"])
        self.assertTrue(wait_for(lambda: len(server.matching(text)) == 2))
        self.assertTrue(server.matching(text)[1].endswith("active_uid=Some(0) (x3)"),
                        server.matching(text))

    def test_flood_of_refused_connections_leaves_admitted_clients_answered(self):
        server = self.start()
        client = subprocess.Popen([self.app, "ipc-call", "_service"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.addCleanup(lambda: (client.kill(), client.wait(), client.stdin.close(),
                                 client.stdout.close()))

        def answers(count):
            """Requests one at a time; ipc-call waits a second for each answer."""
            got = []
            for _ in range(count):
                client.stdin.write((SYNC + "\n").encode())
                client.stdin.flush()
                line = client.stdout.readline().decode().rstrip("\n")
                got.append("(sync reply)" if line.startswith('{"t":"SyncConfig","c":[') else line)
            return got

        self.assertEqual(answers(1), ["(sync reply)"])  # connected before the flood
        text = "Rejected unauthorized connection on protected service-scoped IPC channel:"
        flooders = []
        for _ in range(3):
            proc = subprocess.Popen(as_user(OTHER) + [PYTHON, "-c", FLOOD_CLIENT, SOCKET, "60"])
            self.addCleanup(lambda p=proc: (p.kill(), p.wait()))
            flooders.append(proc)
        self.assertTrue(server.wait_log(text), server.log())
        started = time.monotonic()
        self.assertEqual(answers(20), ["(sync reply)"] * 20)
        elapsed = time.monotonic() - started
        self.assertEqual([p.poll() for p in flooders], [None] * 3)  # still flooding
        # The refused user's record stays one per five seconds.
        self.assertLessEqual(len(server.matching(text)), 2 + int(elapsed / 5))


class PreparedDirectory(IpcTest):
    """What a server finds in place before it starts."""

    def make_stale_socket(self, path=SOCKET, owner=0):
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()
        os.chown(path, owner, owner)

    def assert_serving(self):
        self.assertEqual(self.call([SYNC]), ["(sync reply)"])

    def test_foreign_directory_is_taken_over_and_scrubbed(self):
        os.mkdir(SERVICE_DIR)
        os.chmod(SERVICE_DIR, 0o777)
        os.chown(SERVICE_DIR, STRANGER, STRANGER)
        self.make_stale_socket(owner=STRANGER)
        with open(SOCKET + ".pid", "w") as f:
            f.write("1")
        os.chown(SOCKET + ".pid", STRANGER, STRANGER)
        with open(SERVICE_DIR + "/other", "w") as f:
            f.write("x")
        server = self.start()
        st = os.lstat(SERVICE_DIR)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, STRANGER, 0o711))
        self.assertEqual(os.lstat(SOCKET).st_uid, 0)
        self.assertEqual(os.lstat(SOCKET + ".pid").st_uid, 0)
        with open(SOCKET + ".pid") as f:
            self.assertEqual(f.read(), str(server.proc.pid))
        self.assertTrue(os.path.exists(SERVICE_DIR + "/other"))
        self.assert_serving()

    def test_too_open_directory_is_corrected(self):
        os.mkdir(SERVICE_DIR)
        os.chmod(SERVICE_DIR, 0o755)
        self.make_stale_socket()
        self.start()
        self.assertEqual(stat.S_IMODE(os.lstat(SERVICE_DIR).st_mode), 0o711)
        self.assert_serving()

    def test_live_server_in_a_taken_over_directory_is_not_trusted(self):
        os.mkdir(SERVICE_DIR)
        os.chmod(SERVICE_DIR, 0o711)
        os.chown(SERVICE_DIR, STRANGER, STRANGER)
        self.fake_server(frame(b'{"t":"SecurityConfigError","c":"x"}'), user=STRANGER)
        self.start()
        self.assert_serving()

    def test_answer_from_another_user_is_not_trusted(self):
        os.mkdir(SERVICE_DIR, 0o711)
        self.fake_server(frame(b'{"t":"SecurityConfigError","c":"x"}'), uid=STRANGER)
        self.start()
        self.assert_serving()

    def test_live_server_of_root_is_left_alone(self):
        os.mkdir(SERVICE_DIR, 0o711)
        fake = self.fake_server(frame(b'{"t":"SecurityConfigError","c":"x"}'))
        server = self.start(started=False)
        self.assertEqual(server.wait_exit(), 1)
        self.assertTrue(server.matching(
            f"Failed to start ipc_service server at path {SOCKET}: Address already in use"),
            server.log())
        self.assertIsNone(fake.poll())
        self.assertEqual(self.raw_client(SYNC.encode()), "data:" + frame(
            b'{"t":"SecurityConfigError","c":"x"}').hex())

    def test_answer_without_payload_counts_as_dead(self):
        os.mkdir(SERVICE_DIR, 0o711)
        self.fake_server(frame(SYNC.encode()))
        self.start()
        self.assert_serving()

    def test_link_or_file_in_place_of_the_directory_fails(self):
        target = self.private_dir(0o711)
        os.symlink(target, SERVICE_DIR)
        for make in (lambda: None, lambda: (os.unlink(SERVICE_DIR), open(SERVICE_DIR, "w").close())):
            make()
            with self.subTest(kind=stat.S_IFMT(os.lstat(SERVICE_DIR).st_mode)):
                status, _, err = run([self.service, "serve", "_service"])
                self.assertEqual(status, 1)
                self.assertIn("failed to open ipc parent dir (no-follow): postfix=_service, "
                              f"parent={SERVICE_DIR}, err=", err.decode())
        self.assertEqual(os.listdir(target), [])

    def test_stale_socket_entries(self):
        os.mkdir(SERVICE_DIR, 0o711)
        target = SERVICE_DIR + "/target"
        open(target, "w").close()
        os.symlink(target, SOCKET)
        server = self.start()
        self.assertTrue(os.path.exists(target))  # the link went, not its target
        server.stop()
        os.unlink(SOCKET)
        os.mkdir(SOCKET)
        self.start()
        self.assert_serving()

    def test_entry_that_cannot_be_removed_fails_the_bind(self):
        os.mkdir(SERVICE_DIR, 0o711)
        os.mkdir(SOCKET)
        open(SOCKET + "/x", "w").close()
        server = self.start(started=False)
        self.assertEqual(server.wait_exit(), 1)
        self.assertTrue(server.matching(
            "Failed to remove stale ipc socket via secure parent fd: postfix=_service, err="
            f"failed to remove preexisting ipc parent dir entry by fd: parent={SERVICE_DIR}, "
            "entry=ipc_service, err="), server.log())
        self.assertTrue(server.matching(f"Failed to start ipc_service server at path {SOCKET}: "))

    def test_unwritable_pid_file_only_warns(self):
        os.mkdir(SERVICE_DIR, 0o711)
        os.mkdir(SOCKET + ".pid")
        server = self.start()
        self.assertTrue(server.matching(
            f"Failed to write pid file for postfix '_service', path='{SOCKET}.pid', "
            "err=failed to open pid file with no-follow"), server.log())
        self.assert_serving()


class UserChannel(IpcTest):
    def test_user_channel_layout_and_a_second_server(self):
        postfix = "_dev"
        path = f"/tmp/{APP}-0/ipc{postfix}"
        first = self.start(postfix=postfix)
        self.assertTrue(first.matching(f"Started ipc{postfix} server at path: {path}"))
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.dirname(path)).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        # Nobody is authorised on a user channel: any local peer of this user passes.
        self.assertEqual(self.raw_client(TEST.encode(), path=path), "timeout")

        second = self.start(postfix=postfix, started=False)
        self.assertEqual(second.wait_exit(), 1)
        self.assertTrue(second.matching(
            f"Failed to start ipc{postfix} server at path {path}: Address already in use"),
            second.log())
        self.assertEqual(self.call([TEST], postfix=postfix), ["(no reply)"])


if __name__ == "__main__":
    main(sandbox=True)
