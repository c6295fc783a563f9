"""Shared helpers of the system tests: where the binaries are, and running them."""
import os
import subprocess
import unittest

BIN = os.environ.get("VANTOREL_BIN", os.path.join(os.path.dirname(__file__), "../../build/asan"))


def binary(name):
    """Path of a built program, e.g. binary("vantorel-dev")."""
    for sub in ("tools/vantorel-dev", "src", ""):
        path = os.path.join(BIN, sub, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise FileNotFoundError(name)


def run(args, stdin=b"", env=None, timeout=60):
    """Runs a program to its end; gives (status, stdout bytes, stderr bytes)."""
    p = subprocess.run(args, input=stdin, capture_output=True, env=env, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def main():
    unittest.main(verbosity=2)
