"""The frame codec through `vantorel-dev frame-encode` and `frame-decode`."""
import unittest

from harness import binary, main, run

DEV = binary("vantorel-dev")


def encode(lines):
    status, out, err = run([DEV, "frame-encode"], ("\n".join(lines) + "\n").encode())
    assert status == 0, err
    return out


def decode(data, *args):
    status, out, _ = run([DEV, "frame-decode", *args], data)
    return status, out.decode().split("\n")[:-1]


class FrameCodec(unittest.TestCase):
    def test_headers_of_the_examples(self):
        cases = [
            (0, "00"),
            (5, "14"),
            (63, "fc"),
            (64, "0101"),
            (300, "b104"),
            (0x3FFF, "fdff"),
            (0x4000, "020001"),
            (0x3FFFFF, "feffff"),
            (0x400000, "03000001"),
        ]
        for n, header in cases:
            with self.subTest(n=n):
                out = encode(["ab" * n])
                self.assertEqual(out[: len(header) // 2].hex(), header)
                self.assertEqual(len(out), len(header) // 2 + n)
                status, lines = decode(out)
                self.assertEqual(status, 0)
                self.assertEqual(lines, ["ab" * n])

    def test_empty_payload_and_back_to_back_frames(self):
        out = encode(["", "61", "6263"])
        self.assertEqual(out, bytes([0x00, 0x04, 0x61, 0x08, 0x62, 0x63]))
        self.assertEqual(decode(out), (0, ["", "61", "6263"]))

    def test_long_header_is_accepted(self):
        self.assertEqual(decode(bytes([0x17, 0, 0, 0]) + b"hello"), (0, ["68656c6c6f"]))

    def test_failures(self):
        cases = [
            ("end inside a header", bytes([0x01]), [], ["error: bytes remaining on stream"]),
            ("end inside a body", bytes([0x0C, 0x61]), [], ["error: bytes remaining on stream"]),
            ("end right after a header", bytes([0x0C]), [], ["error: bytes remaining on stream"]),
            ("frames before the fault", bytes([0x04, 0x61, 0x0C]), [],
             ["61", "error: bytes remaining on stream"]),
            ("too big", bytes([0x95, 0x01]), ["--max-length", "100"], ["error: Too big packet"]),
        ]
        for name, data, args, want in cases:
            with self.subTest(name):
                self.assertEqual(decode(data, *args), (1, want))

    def test_max_length_admits_its_own_size(self):
        data = bytes([0x91, 0x01]) + b"x" * 100
        self.assertEqual(decode(data, "--max-length", "100"), (0, ["78" * 100]))

    def test_large_announced_length_with_little_data(self):
        # 4-byte header announcing the largest length, then a few bytes: no frame, no
        # large allocation, and the end-of-stream error.
        status, lines = decode(bytes([0xFF, 0xFF, 0xFF, 0xFF]) + b"abc")
        self.assertEqual((status, lines), (1, ["error: bytes remaining on stream"]))


if __name__ == "__main__":
    main()
