/*
 * Sends each call through the function table that the ICU module fills in, or answers with a plain
 * fallback when loaded() gives null.
 */
#include "libs/qmz_common/src/unicode/unicode.h"

#include "libs/port/module/module.h"
#include "libs/qmz_common/src/log/log.h"

namespace qmz_common::unicode {

namespace {

constexpr const char* kLog = "qmz_common::unicode";

const Module* loaded() {
  // The static initialiser runs once even with concurrent first callers. A failed load is kept as
  // null too, so it is neither retried nor logged again.
  static const Module* const module = []() -> const Module* {
    auto entry = port::load_module_entry(kModule, kModuleEntry);
    if (!entry) {
      LOG_ERROR(kLog, "{}", entry.error().message());
      return nullptr;
    }
    // Kept for the life of the process, since callers use the pointer without a lock.
    auto* m = new Module();
    reinterpret_cast<ModuleEntry>(*entry)(m);
    return m;
  }();
  return module;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::vector<std::string_view> white_space_fields(std::string_view text) {
  if (const Module* m = loaded()) return m->white_space_fields(text);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view text) {
  if (const Module* m = loaded())
    if (auto lowered = m->lower(text)) return std::move(*lowered);
  return std::string(text);
}

}  // namespace qmz_common::unicode
