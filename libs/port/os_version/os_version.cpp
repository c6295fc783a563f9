/*
 * Scans an os-release file line by line and gives the unquoted value of the first VERSION_ID line.
 */
#include "libs/port/os_version/os_version.h"

#include <fstream>
#include <string_view>

namespace port {

std::string os_product_version_from(const std::filesystem::path& os_release) {
  std::ifstream in(os_release);
  std::string line;
  // A file that did not open fails the first read too, so it ends in the same empty result as a
  // missing key.
  while (std::getline(in, line)) {
    constexpr std::string_view key = "VERSION_ID=";
    if (!line.starts_with(key)) continue;
    // Trailing blanks go before the quotes, which must be the outermost characters to be stripped.
    std::string value = line.substr(key.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // Shell quoting of the file format: "12" or '12'.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string os_product_version() { return os_product_version_from("/etc/os-release"); }

}  // namespace port
