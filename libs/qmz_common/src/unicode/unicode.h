// The Unicode properties and case mapping of rare paths (a console listing, the names
// in the launchd lists), from ICU. ICU lives in a module (libvantorel_unicode.so, see
// libs/port/module) loaded on the first call, so the idle daemon does not map it.
// Without the module each call logs the load error once (error level,
// qmz_common::unicode) and falls back: white space is ASCII white space, and text is
// not lowered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmz_common::unicode {

// The fields of UTF-8 text, split at runs of Unicode white space.
std::vector<std::string_view> white_space_fields(std::string_view text);
// The full lower-case mapping of lenient UTF-8 text (it may lengthen the text: "İ"
// gives two code points); the text itself when it cannot be mapped.
std::string lower(std::string_view text);

// What the module gives (its entry fills it in).
struct Module {
  std::vector<std::string_view> (*white_space_fields)(std::string_view text) = nullptr;
  std::optional<std::string> (*lower)(std::string_view text) = nullptr;
};
inline constexpr const char kModule[] = "unicode";
inline constexpr const char kModuleEntry[] = "vantorel_unicode_module";
using ModuleEntry = void (*)(Module* into);

}  // namespace qmz_common::unicode
