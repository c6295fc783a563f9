// A log file that is written directly (one write per record, no buffer, no thread)
// and rotated before a record when it holds more than max_bytes or was begun on an
// earlier local day. The file being written is "{base}_rCURRENT.{suffix}"; rotated
// files are "{base}_r%Y-%m-%d_%H-%M-%S.{suffix}" (local time of the rotation, with
// "_N" added when the name is taken); at most keep_rotated of them remain.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/log/log.h"

namespace qmz_common::log {

struct FileSinkOptions {
  std::filesystem::path directory;
  std::string base_name;
  std::string suffix = "log";
  std::uint64_t max_bytes = 16 * 1024 * 1024;
  std::size_t keep_rotated = 90;
  // The wall clock; tests substitute their own.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

class FileSink final : public Sink {
 public:
  // Creates the directory, moves a current file left by an earlier run aside and
  // begins a new one.
  static Result<std::shared_ptr<FileSink>> open(FileSinkOptions options);
  ~FileSink() override;

  void write(const Record& record) override;
  // Writes a line as a record would be, with the sink's clock (for tests).
  void write_line(std::string_view line);

  std::filesystem::path current_path() const;

 private:
  explicit FileSink(FileSinkOptions options) : opt_(std::move(options)) {}
  Result<> begin_file();
  void rotate();
  void prune();
  void write_locked(std::string_view line);

  FileSinkOptions opt_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  int day_key_ = 0;  // local year*10000 + month*100 + day the current file was begun
};

}  // namespace qmz_common::log
