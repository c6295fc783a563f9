/*
 * Prepares the directory that holds an IPC socket, clears leftovers from it and keeps the pid
 * file. Directories are opened without following links, and the checks, corrections and removals
 * then go through the open descriptor, so replacing the path in between does not redirect them.
 * harden_ipc_dir comes first and reports whether it had to correct owner or mode;
 * scrub_corrected_ipc_dir then suits a corrected directory, whose entries may date from before.
 * The void functions only log their failures, while the pid reader turns each failure into an
 * empty result.
 */
#include "src/ipc/fs/ipc_fs.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "libs/port/fs/fs.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/log/log.h"

namespace libvantorel::ipc {

namespace {

constexpr const char* kTarget = "libvantorel::ipc::ipc_fs";

using qmz_common::ErrorKind;
using qmz_common::fail;

// Unicode White_Space, the set a text's trim removes.
bool is_white_space(char32_t c) noexcept {
  // The first range covers tab to carriage return. U+200B, the zero-width space, lies just past
  // 0x200A and is not trimmed.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point at the front (valid UTF-8 assumed); its length in `len`.
char32_t front_code_point(std::string_view s, std::size_t& len) noexcept {
  // Where char is signed, bytes from 0x80 up would be negative and pass the first test below,
  // hence the cast. The text must not be empty.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return len = 1, b(0);
  // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space, with a length of 2.
  if (b(0) < 0xE0) return len = 2, ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (b(0) < 0xF0) return len = 3, ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  return len = 4, ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                      (b(3) & 0x3Fu);
}

// Returns a view into the caller's buffer, so that buffer has to outlive the result. Text that is
// all white space gives an empty view.
std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(front_code_point(s, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For a trailing E3 80 80 it
    // moves back two bytes, decodes U+3000 and drops all three.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(front_code_point(s.substr(start), len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view s) noexcept {
  // Takes one plus sign only: "+42" gives 42, while "++42", "-1" and a lone "+" give nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // With only digits left, this catches overflow: 4294967295 passes and 4294967296 does not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::unexpected<qmz_common::Error> open_error(const std::string& parent, std::string_view postfix,
                                              const qmz_common::Error& err) {
  return fail(fmt::format("failed to open ipc parent dir (no-follow): postfix={}, parent={}, err={}",
                          postfix, parent, err));
}

}  // namespace

Result<IpcPathParts> split_ipc_path(std::string_view socket_path) {
  // Splits at the last slash: "/tmp/app/ipc" gives "/tmp/app" and "ipc". Both "ipc" and "/tmp/"
  // are refused, having no directory or no name.
  const auto slash = socket_path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == socket_path.size())
    return fail(fmt::format("invalid ipc path: {}", socket_path));
  // For "/ipc" the part before the slash is empty, so the root is named explicitly.
  return IpcPathParts{std::string(slash == 0 ? std::string_view("/") : socket_path.substr(0, slash)),
                      std::string(socket_path.substr(slash + 1))};
}

mode_t ipc_dir_mode(std::string_view postfix) noexcept {
  // 0711 lets other users reach an entry whose name they know but not list the directory; 0700
  // keeps them out.
  return qmz_common::config::is_service_scoped_postfix(postfix) ? 0711 : 0700;
}

Result<bool> harden_ipc_dir(const std::string& parent, std::string_view postfix) {
  const mode_t mode = ipc_dir_mode(postfix);
  auto fd = port::open_directory_nofollow(parent);
  if (!fd && fd.error().kind() == ErrorKind::NotFound) {
    // Another process may create the directory between the failed open and this call, so
    // AlreadyExists is no error. Whatever stands there is opened and checked below like an older
    // directory.
    if (auto made = port::create_directory(parent, mode);
        !made && made.error().kind() != ErrorKind::AlreadyExists)
      return fail(fmt::format("failed to mkdir ipc parent dir: postfix={}, parent={}, err={}",
                              postfix, parent, made.error()));
    fd = port::open_directory_nofollow(parent);
  }
  if (!fd) return open_error(parent, postfix, fd.error());

  auto st = port::status_of(fd->get());
  if (!st)
    return fail(fmt::format("failed to stat ipc parent dir: postfix={}, parent={}, err={}", postfix,
                            parent, st.error()));
  bool corrected = false;
  const uid_t euid = port::effective_uid();
  // Only root takes over a directory, and only for a service-scoped postfix. In other cases a
  // foreign owner fails the check below.
  if (euid == 0 && st->owner != 0 && qmz_common::config::is_service_scoped_postfix(postfix)) {
    // A failed chown is only logged here, but `st` still holds the old owner, so the owner check
    // then returns the error. The same happens when the second status call fails.
    if (auto chowned = port::change_owner(fd->get(), 0); !chowned) {
      LOG_WARN(kTarget,
               "Failed to chown ipc parent dir, parent={}, postfix={}, expected_uid={}, rc={}, err={}",
               parent, postfix, 0, -1, chowned.error());
    } else if (auto again = port::status_of(fd->get())) {
      // Only a change that could be confirmed counts.
      st = again;
      corrected = true;
    }
  }
  if (st->owner != euid)
    return fail(fmt::format("unsafe ipc parent owner, postfix={}, expected uid {}, got {}: {}",
                            postfix, euid, st->owner, parent));
  // Compares for equality, so a mode that is too strict is changed as well as one that is too
  // open. This follows the owner check, so a foreign directory's mode stays untouched.
  if (st->permissions != mode) {
    if (auto chmodded = port::change_mode(fd->get(), mode); !chmodded)
      return fail(fmt::format("failed to chmod ipc parent dir: postfix={}, parent={}, err={}",
                              postfix, parent, chmodded.error()));
    corrected = true;
  }
  return corrected;
}

Result<> scrub_ipc_dir(int dir_fd, const std::string& parent, const std::string& entry) {
  // The entry has to be a single name, since a slash would let it lead out of the directory behind
  // dir_fd.
  if (entry.find('/') != std::string::npos)
    return fail(fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry={}",
                            parent, entry));
  // A C string ends at the first NUL, so the system would act on a shorter name than the one
  // given.
  if (const auto nul = entry.find('\0'); nul != std::string::npos)
    return fail(fmt::format("invalid ipc parent entry name: parent={}, entry={}, err={}", parent,
                            entry, fmt::format("nul byte found in provided data at position: {}", nul)));
  // Without following links, a link is described and removed itself, and its target stays.
  auto st = port::status_at_nofollow(dir_fd, entry);
  // An absent entry is the wanted end state. The removal below accepts NotFound too, as the entry
  // can vanish between the two calls.
  if (!st && st.error().kind() == ErrorKind::NotFound) return {};
  if (!st)
    return fail(fmt::format("failed to stat preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                            parent, entry, st.error()));
  auto removed = port::remove_entry_at(dir_fd, entry, st->type == port::FileType::Directory);
  if (!removed && removed.error().kind() != ErrorKind::NotFound)
    return fail(fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, entry={}, err={}",
                            parent, entry, removed.error()));
  return {};
}

void remove_stale_ipc_socket(std::string_view socket_path, std::string_view postfix) {
  // Gathers the failures of all steps so that they are logged in one place; the caller goes on
  // either way.
  auto remove = [&]() -> Result<> {
    auto parts = split_ipc_path(socket_path);
    if (!parts) return std::unexpected(parts.error());
    auto fd = port::open_directory_nofollow(parts->parent);
    if (!fd && fd.error().kind() == ErrorKind::NotFound) return {};
    if (!fd)
      return fail(fmt::format(
          "failed to open ipc parent dir for stale socket cleanup (no-follow): path={}, parent={}, err={}",
          socket_path, parts->parent, fd.error()));
    return scrub_ipc_dir(fd->get(), parts->parent, parts->name);
  };
  if (auto r = remove(); !r)
    LOG_DEBUG(kTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
              postfix, r.error());
}

Result<> scrub_corrected_ipc_dir(const std::string& parent, std::string_view postfix) {
  auto fd = port::open_directory_nofollow(parent);
  if (!fd)
    return fail(fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix={}, parent={}, err={}",
                            postfix, parent, fd.error()));
  // A postfix "_x" gives "ipc_x" and "ipc_x.pid". If the first cannot be removed, the second is
  // not tried.
  const std::string socket_name = fmt::format("ipc{}", postfix);
  if (auto r = scrub_ipc_dir(fd->get(), parent, socket_name); !r) return r;
  return scrub_ipc_dir(fd->get(), parent, socket_name + ".pid");
}

std::optional<std::uint32_t> read_ipc_pid_file(const std::string& path) {
  auto fd = port::open_for_reading_nofollow(path);
  if (!fd) return std::nullopt;
  // Asks the opened descriptor, not the path, so the type belongs to the file that is read.
  auto st = port::status_of(fd->get());
  if (!st || st->type != port::FileType::Regular) return std::nullopt;
  // Only one read of up to 64 bytes is made; a 32-bit number needs at most ten digits. A file
  // holding "1234\n" gives 1234.
  std::array<std::uint8_t, 64> buf{};
  auto n = port::read_some(fd->get(), buf);
  if (!n || *n == 0) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(buf.data()), *n);
  // Invalid sequences would stand as replacement characters, which no number holds.
  if (!qmz_common::is_valid_utf8(text)) return std::nullopt;
  return parse_unsigned(trim_white_space(text));
}

Result<> write_pid_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return fail(fmt::format("invalid pid file path '{}': {}", path,
                            "file name contained an unexpected NUL byte"));
  // The mode given to an open applies only when the file is created, so change_mode below sets it
  // for an existing file.
  auto fd = port::open_for_writing_nofollow(path, 0600);
  if (!fd) return fail(fmt::format("failed to open pid file with no-follow '{}': {}", path, fd.error()));
  auto st = port::status_of(fd->get());
  if (!st) return fail(fmt::format("failed to stat pid file '{}': {}", path, st.error()));
  if (st->type != port::FileType::Regular)
    return fail(fmt::format("pid file path is not a regular file: '{}'", path));
  const uid_t euid = port::effective_uid();
  // Type and owner are checked before the truncation, so a file that fails either check keeps its
  // content.
  if (st->owner != euid)
    return fail(fmt::format("pid file owner mismatch: expected uid {}, got {} for '{}'", euid,
                            st->owner, path));
  if (auto r = port::change_mode(fd->get(), 0600); !r)
    return fail(fmt::format("failed to chmod pid file '{}': {}", path, r.error()));
  // Without this, writing 678 over an old 12345 would leave 67845.
  if (auto r = port::truncate_to_zero(fd->get()); !r)
    return fail(fmt::format("failed to truncate pid file '{}': {}", path, r.error()));
  const std::string digits = fmt::format("{}", port::current_pid());
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(digits.data()),
                                     digits.size());
  // A write may take only part of the digits: if one byte of "4321" is accepted, "321" remains for
  // the next round. A result of 0 is an error, as the loop would otherwise never end.
  while (!rest.empty()) {
    auto n = port::write_some(fd->get(), rest);
    if (!n) return fail(fmt::format("failed to write pid file '{}': {}", path, n.error()));
    if (*n == 0) return fail(fmt::format("failed to write pid file '{}': write returned 0 bytes", path));
    rest = rest.subspan(*n);
  }
  return {};
}

// Makes the pid file optional: a failure leaves a warning and the caller continues.
void write_ipc_pid_file(const std::string& path, std::string_view postfix) {
  if (auto r = write_pid_file(path); !r)
    LOG_WARN(kTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, path,
             r.error());
}

}  // namespace libvantorel::ipc
