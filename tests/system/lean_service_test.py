"""What the built service carries: no test double and no replacement hook (nm), none
of the libraries of the WebRTC stack and the X11 client (ldd: they belong to the
modules), and every module finds what it needs of the program in the service's
exported symbols, so loading one on first use cannot fail for a missing symbol."""
import glob
import os
import re
import subprocess
import unittest

from harness import binary, main

SERVICE = binary("service")
MODULES = sorted(glob.glob(os.path.join(os.path.dirname(SERVICE), "libvantorel_*.so")))
NM = "/usr/bin/nm"
LDD = "/usr/bin/ldd"

# Test doubles, the launchd stand-in and the setters that only tests use.
TEST_ONLY = [
    "port::replace_displays", "port::replace_event_taps", "port::replace_main_queue",
    "port::replace_synthetic_input", "port::set_system_log_sink",
    "port::set_platform_uuid_source_for_tests", "qmz_common::webrtc::fail_first_runtime_build",
    "qmz_common::webrtc::replace_runtime", "skrel::common::hwcodec::set_codec_probe_steps",
    "skrel::common::hwcodec::reset_codec_state", "port::testing::", "qmz_common::webrtc::memory::",
    "port::launchd::", "LoopbackServer", "qmz_common::config::forget_config",
    "qmz_common::forget_machine_uid", "qmz_common::forget_log_throttles", "qmz_common::Renewable<",
]
# Libraries of the modules (the WebRTC stack's and the X11 client's).
HEAVY = re.compile(r"^\s*(libX|libxcb|libxkbcommon|libicu|libsrtp|libabsl|libopus|libvpx|libjpeg|"
                   r"libopenh264|libav|libsw|libpipewire|libpulse|libasound|libgio|libglib|libdrm|libgbm)")
# Libraries the service loads when it needs them (libsystemd for the console user, libcurl for
# HTTP) and what they pull in.
ON_FIRST_USE = re.compile(r"^\s*(libsystemd|libgcrypt|libgpg-error|liblz4|liblzma|libcap\.|libcurl|libgnutls|"
                          r"libnghttp2|librtmp|libssh2|libldap|libgssapi|libkrb5|libidn2|libpsl|libbrotli)")


def output(args):
    return subprocess.run(args, capture_output=True, check=True, text=True).stdout


def needed_libraries(path):
    """The shared libraries `path` loads, by path."""
    libs = []
    for line in output([LDD, path]).splitlines():
        m = re.match(r"\s*(?:\S+ => )?(/\S+) \(0x", line)  # the loader has no "=>"
        if m:
            libs.append(m.group(1))
    return libs


def linked_matching(pattern):
    """The lines of the service's ldd that name a library matching `pattern`."""
    return [line.strip() for line in output([LDD, SERVICE]).splitlines() if pattern.match(line)]


def dynamic_symbols(path, defined):
    flag = "--defined-only" if defined else "--undefined-only"
    names = set()
    for line in output([NM, "-D", flag, path]).splitlines():
        fields = line.split()
        if defined or fields[-2] != "w":  # a weak reference may stay unresolved
            names.add(fields[-1].split("@")[0])
    return names


class LeanService(unittest.TestCase):
    def test_no_test_code(self):
        symbols = output([NM, "-C", SERVICE])
        for name in TEST_ONLY:
            with self.subTest(name=name):
                self.assertNotIn(name, symbols)

    def test_no_library_of_a_module(self):
        self.assertEqual(linked_matching(HEAVY), [])

    def test_no_library_loaded_on_first_use(self):
        self.assertEqual(linked_matching(ON_FIRST_USE), [])

    def test_modules_resolve_in_the_service(self):
        self.assertEqual({os.path.basename(m) for m in MODULES}, {"libvantorel_x11.so", "libvantorel_unicode.so"})
        exported = dynamic_symbols(SERVICE, defined=True)
        for service_lib in needed_libraries(SERVICE):
            exported |= dynamic_symbols(service_lib, defined=True)
        for module in MODULES:
            with self.subTest(module=os.path.basename(module)):
                provided = set(exported)
                for lib in needed_libraries(module):
                    provided |= dynamic_symbols(lib, defined=True)
                missing = dynamic_symbols(module, defined=False) - provided
                self.assertEqual(sorted(missing), [])


if __name__ == "__main__":
    main()
