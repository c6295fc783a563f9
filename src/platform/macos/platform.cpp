/*
 * Passes most calls on to the port library and adds the reading of a listing. For the console's
 * owner the port library is asked first; only when it has no answer is ls run and its output
 * parsed.
 */
#include "src/platform/macos/platform.h"

#include <vector>

#include "libs/port/application/application.h"
#include "libs/port/bundle/bundle.h"
#include "libs/port/command/command.h"
#include "libs/port/console/console.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "libs/qmz_common/src/unicode/unicode.h"

namespace libvantorel::platform::macos {

namespace {

// The fields of a line, split at runs of Unicode white space.
std::vector<std::string_view> fields(std::string_view line) { return qmz_common::unicode::white_space_fields(line); }

}  // namespace

std::string third_field_of_listing(std::string_view listing) {
  // Invalid bytes are replaced before the split. `rest`, the lines and the fields are views into
  // this string, so it must live through the loop and the result is copied out.
  const std::string text = qmz_common::utf8_lossy(listing);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A line such as "total 0" has only two fields, so the search goes on with the next line.
    if (auto f = fields(line); f.size() >= 3) return std::string(f[2]);
  }
  return {};
}

std::string console_user_field(std::string_view flag) {
  if (auto field = port::console_owner_field(flag)) return std::move(*field);
  auto listed = port::run_captured({"/bin/ls", std::string(flag), "/dev/console"});
  if (!listed) return {};
  return third_field_of_listing(listed->out);
}

std::optional<std::string> main_bundle_identifier() { return port::main_bundle_identifier(); }

void terminate_application() { port::terminate_application(); }

}  // namespace libvantorel::platform::macos
