"""The rendezvous messages in python3-protobuf (its C++ runtime): rendezvous.proto
compiled by protoc into a directory the caller owns (a test's temporary directory),
for tests and fake servers that speak the protocol independently of our codec."""
import importlib
import os
import subprocess
import sys
import tempfile

PROTOC = "/usr/bin/protoc"
PROTO_DIR = os.path.dirname(os.path.abspath(__file__))


def load(directory):
    """Compiles the schema into `directory` and returns the generated module
    (RendezvousEnvelope and the member messages)."""
    subprocess.run([PROTOC, f"-I{PROTO_DIR}", f"--python_out={directory}",
                    os.path.join(PROTO_DIR, "rendezvous.proto")], check=True)
    sys.path.insert(0, directory)
    try:
        module = importlib.import_module("rendezvous_pb2")
    finally:
        sys.path.remove(directory)
    from google.protobuf.internal import api_implementation
    assert api_implementation.Type() == "cpp", api_implementation.Type()
    return module


class WithProto:
    """A test-case mixin: the compiled module as `cls.pb` for the whole class, in a
    temporary directory removed after it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proto_dir = tempfile.TemporaryDirectory()
        cls.pb = load(cls.proto_dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.proto_dir.cleanup()
        super().tearDownClass()
