// stream-key, stream-cipher: the frame encryption from a shell (hexadecimal).
#include <cstdio>
#include <iostream>
#include <string>

#include "libs/qmz_common/src/tcp/stream_cipher.h"
#include "tools/vantorel-dev/command.h"
#include "tools/vantorel-dev/hex.h"
#include "tools/vantorel-dev/number.h"

namespace vantorel_dev {

namespace {

using qmz_common::StreamKey;

// Derives a stream key from the values of a key exchange, and seals or opens frames with given
// keys, all in hexadecimal. stream_key makes one derivation and prints it. stream_cipher keeps one
// StreamCipher for the whole input, so its counters carry over from line to line and the order of
// the lines matters.
constexpr std::string_view kKeyUsage = "stream-key SECRET INDEX SERVER_VERSION VERSION CPK SPK (hex)";
constexpr std::string_view kCipherUsage =
    "stream-cipher KEY [RECV_KEY] < lines \"seal HEX\", \"open HEX\", \"counters\"";

std::optional<StreamKey> key_of(std::string_view hex) {
  const auto b = parse_hex_line(hex);
  // The size check guards the copy below, which writes every parsed byte into the key: 64 digits
  // give 32 bytes and pass, 62 give 31 and are refused.
  if (!b.error.empty() || b.bytes.size() != 32) return std::nullopt;
  StreamKey k;
  std::copy(b.bytes.begin(), b.bytes.end(), k.begin());
  return k;
}

int stream_key(Args args) {
  if (args.size() != 6) return usage_error(kKeyUsage);
  auto secret = key_of(args[0]);
  const auto index = parse_number<std::uint8_t>(args[1]);
  const auto server_version = parse_number<std::uint32_t>(args[2]);
  const auto version = parse_number<std::uint32_t>(args[3]);
  const auto cpk = parse_hex_line(args[4]), spk = parse_hex_line(args[5]);
  // Unlike SECRET, CPK and SPK are not held to a length here; they only have to parse as
  // hexadecimal.
  if (!secret || !index || !server_version || !version || !cpk.error.empty() || !spk.error.empty())
    return usage_error(kKeyUsage);
  // Filled by position, with the keys before the versions, while the command line has the versions
  // first. Swapping two members of the same type would still compile.
  qmz_common::KeyExchangeTranscript t{cpk.bytes, spk.bytes, *server_version, *version};
  auto key = qmz_common::derive_stream_key(*secret, *index, t);
  // Wiped before the result is looked at, so the failure path clears it too.
  qmz_common::wipe(*secret);
  if (!key) {
    std::printf("error: %s\n", key.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", to_hex(*key).c_str());
  qmz_common::wipe(*key);
  return 0;
}

int stream_cipher(Args args) {
  if (args.empty() || args.size() > 2) return usage_error(kCipherUsage);
  auto key = key_of(args[0]);
  if (!key) return usage_error(kCipherUsage);
  qmz_common::StreamCipher cipher = qmz_common::StreamCipher::shared(*key);
  if (args.size() == 2) {
    auto recv = key_of(args[1]);
    if (!recv) return usage_error(kCipherUsage);
    // A second key changes the mode and replaces the receiving key; whatever else shared() set up
    // from KEY stays.
    cipher.mode = 1;
    cipher.recv_key = *recv;
    qmz_common::wipe(*recv);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string_view l(line);
    if (l == "counters") {
      std::printf("send=%llu recv=%llu\n", static_cast<unsigned long long>(cipher.send_counter),
                  static_cast<unsigned long long>(cipher.recv_counter));
    } else if (l.starts_with("seal ") || l.starts_with("open ")) {
      // Both prefixes are five characters with their space, so `seal 00ff` leaves `00ff`.
      const auto bytes = parse_hex_line(l.substr(5));
      if (!bytes.error.empty()) {
        std::printf("error: %s\n", bytes.error.c_str());
      } else if (l.starts_with("seal ")) {
        std::printf("sealed %s\n", to_hex(qmz_common::encrypt_frame(cipher, bytes.bytes)).c_str());
      } else {
        // decrypt_frame works on the frame in place, and the parsed bytes are const, so it gets
        // its own copy.
        auto frame = qmz_common::Bytes::copy_from(bytes.bytes);
        if (auto r = qmz_common::decrypt_frame(cipher, frame); !r) {
          std::printf("error (other): %s\n", r.error().message().c_str());
        } else if (frame.empty()) {
          std::printf("opened 0\n");
        } else {
          std::printf("opened %zu %s\n", frame.size(), to_hex(frame.span()).c_str());
        }
      }
    } else {
      std::printf("error: unknown line\n");
    }
    // Flushed after each line, so a program driving the tool through a pipe can read an answer
    // before it sends the next line.
    std::fflush(stdout);
  }
  return 0;
}

const Register key_cmd{"stream-key", kKeyUsage, stream_key};
const Register cipher_cmd{"stream-cipher", kCipherUsage, stream_cipher};

}  // namespace

}  // namespace vantorel_dev
