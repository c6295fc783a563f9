// Test fixtures of the configuration store: a private temporary HOME, a machine
// identity of the test's choosing, and a sink that keeps every log line. Everything
// process-wide that the fixture changes is put back when it ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/port/machine/machine.h"
#include "libs/port/fake_desktop/seams.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config_seams.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/paths.h"
#include "libs/qmz_common/src/log/log.h"
#include "libs/qmz_common/src/log/log_throttle_seams.h"
#include "libs/qmz_common/src/machine/machine_uid_seams.h"

namespace qmz_common::config::testing {

namespace fs = std::filesystem;

inline constexpr const char* kIdentityA = "11111111-2222-3333-4444-555555555555";
inline constexpr const char* kIdentityB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

class CaptureSink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", log::level_name(r.level), r.target, r.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that contain the text.
  std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The process-wide state that a new HOME makes stale, as a new process finds it: the
// Config record loaded and the key pair read at next use, no machine identity yet, and
// every log throttle open.
inline void forget_process_state() {
  forget_config();
  KEY_PAIR_CACHE().set(std::nullopt);
  forget_machine_uid();
  forget_log_throttles();
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_process_state();
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    saved_name_ = app_name();
    char tmpl[] = "/tmp/vantorel-cfg-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    APP_NAME().set("q8Molk");
    identity_file_ = home_ / "identity";
    set_identity(kIdentityA);
    port::set_platform_uuid_source_for_tests(identity_file_);
    sink_ = std::make_shared<CaptureSink>();
    log::install(*log::LogSpec::parse("trace"), {sink_});
  }
  void TearDown() override {
    log::uninstall();
    port::set_platform_uuid_source_for_tests(std::nullopt);
    APP_NAME().set(saved_name_);
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(home_);
    forget_process_state();
  }

  // The identity the platform reports from now on; nullopt: none can be had.
  void set_identity(std::optional<std::string> uuid) {
    if (uuid) std::ofstream(identity_file_) << *uuid << "\n";
    else fs::remove(identity_file_);
  }
  fs::path config_path() const { return config_file_path(""); }
  void write_config(std::string_view text) {
    fs::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary) << text;
  }
  std::string read_config() const {
    std::ifstream in(config_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Waits (bounded) for a condition that a detached thread brings about.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  fs::path home_;
  fs::path identity_file_;
  std::shared_ptr<CaptureSink> sink_;

 private:
  std::optional<std::string> saved_home_;
  std::string saved_name_;
};

}  // namespace qmz_common::config::testing
