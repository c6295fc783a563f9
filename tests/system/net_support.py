"""Running `vantorel-dev net` in a test, and the sealed frames it should carry."""
import os
import tempfile

from harness import binary, run

DEV = binary("vantorel-dev")
KEY = "11" * 32
CPK = "aa" * 32
SPK = "bb" * 32
SERVER_VERSION = "3"


def frame(payload):
    n = len(payload)
    assert n < 0x40
    return bytes([n << 2]) + payload


def dev(*args, stdin=b""):
    code, out, err = run([DEV, *args], stdin=stdin)
    assert code == 0, err
    return out.decode()


def sealed(key_hex, plain):
    """The first frame a fresh cipher seals under the key (counter 1)."""
    out = dev("stream-cipher", key_hex, stdin=b"seal " + plain.hex().encode() + b"\n")
    assert out.startswith("sealed "), out
    return bytes.fromhex(out.split()[1])


def directional_keys():
    """(client send key, client receive key) of key-exchange version 1."""
    k1 = dev("stream-key", KEY, "1", SERVER_VERSION, "1", CPK, SPK).strip()
    k2 = dev("stream-key", KEY, "2", SERVER_VERSION, "1", CPK, SPK).strip()
    return k1, k2


def key_line():
    return f"key 1 {KEY} {CPK} {SPK} {SERVER_VERSION}"


def net(lines, settings=None, timeout=60):
    """Runs the line commands; gives (output lines, standard error)."""
    env = {k: v for k, v in os.environ.items() if k != "VANTOREL_DEV_SETTINGS"}
    env.setdefault("HOME", tempfile.mkdtemp(prefix="net-home-"))
    if settings:
        fd, path = tempfile.mkstemp(prefix="net-settings-")
        with os.fdopen(fd, "w") as f:
            f.write("".join(f"OVERWRITE_SETTINGS {k}={v}\n" for k, v in settings.items()))
        env["VANTOREL_DEV_SETTINGS"] = path
    code, out, err = run([DEV, "net"], stdin=("\n".join(lines) + "\n").encode(), env=env,
                         timeout=timeout)
    assert code == 0, err
    return out.decode().splitlines(), err.decode()


def proxy_settings(url, user="", password=""):
    return {"proxy-url": url, "proxy-username": user, "proxy-password": password}


def dev_settings(args, settings=None, home=None, log="debug", timeout=60):
    """Runs one vantorel-dev command with forced options (OVERWRITE_SETTINGS) and the
    given HOME (a fresh one by default) and log level; gives (output lines, standard
    error)."""
    env = {k: v for k, v in os.environ.items() if k != "VANTOREL_DEV_SETTINGS"}
    env["HOME"] = home or tempfile.mkdtemp(prefix="dev-home-")
    env["VANTOREL_LOG"] = log
    if settings:
        fd, path = tempfile.mkstemp(prefix="dev-settings-")
        with os.fdopen(fd, "w") as f:
            f.write("".join(f"OVERWRITE_SETTINGS {k}={v}\n" for k, v in settings.items()))
        env["VANTOREL_DEV_SETTINGS"] = path
    code, out, err = run([DEV, *args], env=env, timeout=timeout)
    assert code == 0, err
    return out.decode().splitlines(), err.decode()
