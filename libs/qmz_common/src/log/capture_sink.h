// A sink that keeps every record as "LEVEL target message", for tests that check
// what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libs/qmz_common/src/log/log.h"

namespace qmz_common::log {

class CaptureSink final : public Sink {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {} {}", level_name(r.level), r.target, r.message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a capture sink for the life of the object.
struct CaptureLog {
  explicit CaptureLog(std::string_view levels = "trace") {
    install(*LogSpec::parse(levels), {sink});
  }
  ~CaptureLog() { uninstall(); }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

}  // namespace qmz_common::log
