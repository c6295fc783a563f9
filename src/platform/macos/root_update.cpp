#include "src/platform/macos/root_update.h"

#include <fmt/format.h>

namespace libvantorel::platform::macos {

namespace {

bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

qmz_common::Result<> validate_app_name(std::string_view name) {
  if (name.empty()) return std::unexpected(qmz_common::Error("Application name must not be empty."));
  bool ok = ascii_alnum(name[0]) || name[0] == '_';
  for (char c : name.substr(1)) ok = ok && (ascii_alnum(c) || c == '_' || c == '-');
  if (!ok) {
    return std::unexpected(qmz_common::Error(fmt::format(
        "Application name must start with {} and contain only letters, numbers, hyphens, and underscores.",
        "a letter, number, or underscore")));
  }
  return {};
}

}  // namespace libvantorel::platform::macos
