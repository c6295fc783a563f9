// The SHA-256 of an open file against an expected digest text. The expectation is
// normalised first (white space around it removed, ASCII letters in lower case); one
// that is not then 64 hex digits is malformed and the file is not touched. The file
// is read from its start in reads of 8192 bytes and left positioned at its start.
// OpenSSL computes the digest (it uses the CPU's SHA instructions where there are).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::update_hash {

inline constexpr std::size_t kReadBufferSize = 8192;

struct Sha256Outcome {
  enum class Kind { Match, Mismatch, Malformed };
  Kind kind = Kind::Malformed;
  std::string expected;  // normalised; empty when malformed
  std::string actual;    // 64 lower-case hex digits; empty when malformed
};

// A read error (or the error of moving back to the start after it) is returned.
qmz_common::Result<Sha256Outcome> sha256_file(int fd, std::string_view expected);

}  // namespace libvantorel::update_hash
