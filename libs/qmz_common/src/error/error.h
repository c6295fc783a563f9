// The one error type of the code base. Operations return Result<T>; the error
// carries the readable sentence callers log or send to a peer and, for I/O, a
// kind that callers branch on. Header-only so that every library (the port layer
// included) can use it without a link dependency.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qmz_common {

enum class ErrorKind {
  Other,
  InvalidData,
  InvalidInput,
  WriteZero,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  TimedOut,
  UnexpectedEof,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AddrInUse,
  Interrupted,
  WouldBlock,
  Unsupported,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, int os_code)
      : kind_(kind), message_(std::move(message)), os_code_(os_code) {}

  // An operating-system error: the text is the system's description of the code.
  static Error from_errno(int code) { return Error(kind_of_errno(code), os_text(code), code); }
  // The same with what was being done in front: "open /x: No such file or directory".
  static Error from_errno(int code, std::string_view context) {
    return Error(kind_of_errno(code), fmt::format("{}: {}", context, os_text(code)), code);
  }
  static Error last_os_error() { return from_errno(errno); }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The system error number when the error came from one, else 0.
  int os_code() const noexcept { return os_code_; }

  bool operator==(const Error&) const = default;

  static ErrorKind kind_of_errno(int code) noexcept {
    switch (code) {
      case ENOENT: return ErrorKind::NotFound;
      case EACCES:
      case EPERM: return ErrorKind::PermissionDenied;
      case EEXIST: return ErrorKind::AlreadyExists;
      case ETIMEDOUT: return ErrorKind::TimedOut;
      case ECONNREFUSED: return ErrorKind::ConnectionRefused;
      case ECONNRESET: return ErrorKind::ConnectionReset;
      case EPIPE: return ErrorKind::BrokenPipe;
      case EADDRINUSE: return ErrorKind::AddrInUse;
      case EINTR: return ErrorKind::Interrupted;
      case EAGAIN: return ErrorKind::WouldBlock;
      case EINVAL: return ErrorKind::InvalidInput;
      case ENOTSUP: return ErrorKind::Unsupported;
      default: return ErrorKind::Other;
    }
  }

 private:
  static std::string os_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return std::string(strerror_r(code, buf, sizeof buf));
  }

  ErrorKind kind_ = ErrorKind::Other;
  std::string message_;
  int os_code_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail_errno(int code, std::string_view context) {
  return std::unexpected(Error::from_errno(code, context));
}

}  // namespace qmz_common

template <>
struct fmt::formatter<qmz_common::Error> : fmt::formatter<std::string_view> {
  auto format(const qmz_common::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
