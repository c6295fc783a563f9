// libFuzzer target of the configuration-file reader: any bytes must give a table or an
// error (never a crash, a leak or unbounded recursion), and a table read must be
// written by TomlWriter to a text the reader takes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/qmz_common/src/config/toml_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace qmz_common::config;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto table = parse_toml_text(text);
  if (!table) return 0;
  TomlWriter writer;
  for (const auto& [key, value] : *table) writer.value(key.str(), value);
  if (!parse_toml_text(writer.text())) std::abort();
  return 0;
}
