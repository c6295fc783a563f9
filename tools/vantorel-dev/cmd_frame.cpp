// frame-encode / frame-decode: the frame codec from a shell.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"

namespace vantorel_dev {

namespace {

using qmz_common::BytesCodec;
using qmz_common::BytesMut;

// Writes all n bytes or returns false. A short write advances and retries: of 10 bytes, a write of
// 4 leaves p four further on and n at 6. An interrupted call is repeated; a result of 0 counts as
// failure, so the loop cannot spin.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int frame_encode(Args args) {
  if (!args.empty()) return usage_error("frame-encode < hex-lines");
  BytesCodec codec;
  const bool ok = read_hex_lines(std::cin, [&](std::vector<std::uint8_t>& payload) {
    // A fresh buffer per input line, so each write carries just that line's frame.
    BytesMut out;
    if (auto r = codec.encode_frame(payload, out); !r) {
      std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
      return false;
    }
    // Goes straight to the descriptor, past stdio's buffer; nothing else in this command prints to
    // stdout.
    return write_all(STDOUT_FILENO, out.data(), out.size());
  });
  return ok ? 0 : 1;
}

// One line per frame, high nibble first: byte 0xa7 becomes "a7". An empty frame gives an empty
// line, which still shows that a frame arrived.
void print_hex(const qmz_common::Bytes& frame) {
  static const char digits[] = "0123456789abcdef";
  std::string line;
  line.reserve(frame.size() * 2 + 1);
  for (std::uint8_t b : frame) {
    line.push_back(digits[b >> 4]);
    line.push_back(digits[b & 15]);
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int frame_decode(Args args) {
  constexpr std::string_view usage = "frame-decode [--max-length N] < bytes";
  BytesCodec codec;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--max-length" && i + 1 < args.size()) {
      std::size_t n = 0;
      const auto a = args[++i];
      const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
      // from_chars stops at the first character that is no digit, so the end check is what refuses
      // "12x".
      if (ec != std::errc() || end != a.data() + a.size()) return usage_error(usage);
      codec.set_max_length(n);
    } else {
      return usage_error(usage);
    }
  }
  BytesMut in;
  // The error goes to standard output, after the frames already decoded, and the status becomes 1.
  auto fail = [](const qmz_common::Error& e) {
    std::fflush(stdout);
    std::printf("error: %s\n", e.message().c_str());
    return 1;
  };
  while (true) {
    // A read into zero bytes of space would return 0 and pass for the end of input, so room is
    // made first. Bytes of an unfinished frame stay in the buffer between reads.
    if (in.spare_capacity() == 0) in.reserve(8192);
    const ssize_t n = ::read(STDIN_FILENO, in.spare(), in.spare_capacity());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    in.commit(static_cast<std::size_t>(n));
    // One read may bring several frames or only part of one; decode until the codec has no whole
    // frame left, then read more.
    while (true) {
      auto frame = codec.decode_frame(in);
      if (!frame) return fail(frame.error());
      if (!*frame) break;
      print_hex(**frame);
    }
  }
  // At the end of input decode_eof decides about what is left in the buffer: more frames, nothing,
  // or an error.
  while (true) {
    auto frame = codec.decode_eof(in);
    if (!frame) return fail(frame.error());
    if (!*frame) break;
    print_hex(**frame);
  }
  return 0;
}

const Register encode_cmd{"frame-encode", "frame-encode < hex-lines", frame_encode};
const Register decode_cmd{"frame-decode", "frame-decode [--max-length N] < bytes", frame_decode};

}  // namespace

}  // namespace vantorel_dev
