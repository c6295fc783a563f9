// Test support for the option layers on top of TempHome: the settings maps, the
// records and the rendezvous latencies put back after each case, and a way to see
// whether a file was saved (every save renames a new file over the old one, so the
// file's inode changes).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/local_config.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/test_support.h"

namespace qmz_common::config::testing {

class ConfigStoreTest : public TempHome {
 protected:
  using MapAccessor = Guarded<SettingsMap>& (*)();
  static constexpr std::array<MapAccessor, 8> kMaps = {
      OVERWRITE_SETTINGS,       DEFAULT_SETTINGS,       BUILTIN_SETTINGS,
      HARD_SETTINGS,            OVERWRITE_LOCAL_SETTINGS, DEFAULT_LOCAL_SETTINGS,
      OVERWRITE_DISPLAY_SETTINGS, DEFAULT_DISPLAY_SETTINGS};

  void SetUp() override {
    TempHome::SetUp();
    for (std::size_t i = 0; i < kMaps.size(); ++i) saved_maps_[i] = kMaps[i]().get();
    CONFIG2().set(Config2{});
    LOCAL_CONFIG().set(LocalConfig{});
    reset_rendezvous_latencies();
  }

  void TearDown() override {
    for (std::size_t i = 0; i < kMaps.size(); ++i) kMaps[i]().set(saved_maps_[i]);
    CONFIG2().set(Config2{});
    LOCAL_CONFIG().set(LocalConfig{});
    reset_rendezvous_latencies();
    TempHome::TearDown();
  }

  static void put(MapAccessor map, const std::string& key, const std::string& value) {
    map().write([&](SettingsMap& m) { m.insert_or_assign(key, value); });
  }

  // The file's inode, none when there is no file.
  static std::optional<ino_t> inode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
  }

  // Whether `change` saved the file: it now exists under another inode.
  static bool saves(const std::filesystem::path& path, const std::function<void()>& change) {
    const auto before = inode(path);
    change();
    const auto after = inode(path);
    return after && after != before;
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Makes every save fail: a regular file where the configuration directory's
  // ancestor "Library" must be.
  void block_saves() const {
    std::filesystem::remove_all(home_ / "Library");
    write_file(home_ / "Library", "");
  }

  std::vector<std::string> log_lines() const { return sink_->lines(); }
  void clear_log() const { sink_->clear(); }

 private:
  std::array<SettingsMap, 8> saved_maps_;
};

}  // namespace qmz_common::config::testing
