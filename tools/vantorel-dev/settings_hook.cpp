/*
 * Parses an optional settings file in two passes: the first turns lines into queued entries, the
 * second writes them into the settings maps. Every line must parse before the first write, so a
 * bad one leaves the maps untouched. Entries carry a map accessor instead of a name, so the write
 * pass has no lookup that could fail.
 */
#include "tools/vantorel-dev/settings_hook.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/config/app_name.h"

namespace vantorel_dev {

namespace {

namespace config = qmz_common::config;

using MapAccessor = qmz_common::Guarded<config::SettingsMap>& (*)();

MapAccessor map_named(std::string_view name) {
  static constexpr std::pair<std::string_view, MapAccessor> kMaps[] = {
      {"OVERWRITE_SETTINGS", config::OVERWRITE_SETTINGS},
      {"DEFAULT_SETTINGS", config::DEFAULT_SETTINGS},
      {"BUILTIN_SETTINGS", config::BUILTIN_SETTINGS},
      {"HARD_SETTINGS", config::HARD_SETTINGS},
      {"OVERWRITE_LOCAL_SETTINGS", config::OVERWRITE_LOCAL_SETTINGS},
      {"DEFAULT_LOCAL_SETTINGS", config::DEFAULT_LOCAL_SETTINGS},
      {"OVERWRITE_DISPLAY_SETTINGS", config::OVERWRITE_DISPLAY_SETTINGS},
      {"DEFAULT_DISPLAY_SETTINGS", config::DEFAULT_DISPLAY_SETTINGS},
  };
  for (const auto& [n, map] : kMaps)
    if (n == name) return map;
  return nullptr;
}

// Owns its strings because the line buffer is overwritten by the next read.
struct Entry {
  MapAccessor map;
  std::string key, value;
};

}  // namespace

bool apply_settings_hook() {
  const char* file = std::getenv("VANTOREL_DEV_SETTINGS");
  if (file == nullptr) return true;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vantorel-dev: cannot read VANTOREL_DEV_SETTINGS file '%s'\n", file);
    return false;
  }
  std::vector<Entry> entries;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    // Searching from the space keeps later '=' signs in the value: "DEFAULT_SETTINGS a=b=c" has
    // its space at 16 and '=' at 18, giving key "a" and value "b=c".
    const auto equals = line.find('=', space == std::string::npos ? 0 : space);
    const MapAccessor map =
        space == std::string::npos ? nullptr : map_named(std::string_view(line).substr(0, space));
    // The last test rejects an empty key.
    if (map == nullptr || equals == std::string::npos || equals == space + 1) {
      std::fprintf(stderr, "vantorel-dev: %s:%d: expected \"MAP KEY=VALUE\"\n", file, number);
      return false;
    }
    entries.push_back(
        {map, line.substr(space + 1, equals - space - 1), line.substr(equals + 1)});
  }
  // File order matters: the last line for a key wins, also over a value already in the map.
  for (auto& e : entries)
    e.map().write([&](config::SettingsMap& m) { m.insert_or_assign(e.key, e.value); });
  return true;
}

}  // namespace vantorel_dev
