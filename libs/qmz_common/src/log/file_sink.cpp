/*
 * Appends log lines to a current file and, before a line, moves that file aside when it has grown
 * too large or the local day has changed. Opening, size, day and descriptor are shared state under
 * one mutex, and the clock in the options decides both the day and the rotated name. A failed open
 * leaves the descriptor at -1, and the next write tries again.
 */
#include "libs/qmz_common/src/log/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace qmz_common::log {

namespace fs = std::filesystem;

namespace {

struct tm local_tm(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

// Packs the local date into one comparable number: 21 December 2026 gives 20261221. The tm fields
// count years from 1900 and months from 0.
int day_key(std::chrono::system_clock::time_point t) {
  const struct tm tm = local_tm(t);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

}  // namespace

Result<std::shared_ptr<FileSink>> FileSink::open(FileSinkOptions options) {
  std::error_code ec;
  fs::create_directories(options.directory, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", options.directory.string(), ec.message()));
  std::shared_ptr<FileSink> sink(new FileSink(std::move(options)));
  std::lock_guard lock(sink->mutex_);
  if (fs::exists(sink->current_path(), ec)) sink->rotate();
  if (auto r = sink->begin_file(); !r) return std::unexpected(r.error());
  return sink;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path FileSink::current_path() const {
  return opt_.directory / (opt_.base_name + "_rCURRENT." + opt_.suffix);
}

Result<> FileSink::begin_file() {
  const fs::path path = current_path();
  // O_APPEND keeps what is already there: if the rename in rotate failed, this reopens the old
  // file and fstat below counts its bytes. O_NOFOLLOW makes the open fail if the name is a
  // symbolic link.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return fail_errno(errno, fmt::format("open {}", path.string()));
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  day_key_ = day_key(opt_.clock());
  return {};
}

void FileSink::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the descriptor as gone, so the destructor does not close it twice and write_locked can
    // see that no file is open.
    fd_ = -1;
  }
  const struct tm tm = local_tm(opt_.clock());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "_r%Y-%m-%d_%H-%M-%S", &tm);
  const std::string stem = opt_.base_name + stamp;
  fs::path target = opt_.directory / (stem + "." + opt_.suffix);
  std::error_code ec;
  // Renaming would replace an existing file, so a taken name gets _1, then _2, until one is free.
  for (int n = 1; fs::exists(target, ec); ++n)
    target = opt_.directory / fmt::format("{}_{}.{}", stem, n, opt_.suffix);
  fs::rename(current_path(), target, ec);
  prune();
}

void FileSink::prune() {
  const std::string prefix = opt_.base_name + "_r";
  const std::string current = current_path().filename().string();
  const std::string dot_suffix = "." + opt_.suffix;
  std::vector<std::string> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(opt_.directory, ec)) {
    const std::string name = entry.path().filename().string();
    // The current file also starts with the "_r" prefix and has the suffix, so it must be excluded
    // by name.
    if (name == current || !name.starts_with(prefix) || !name.ends_with(dot_suffix)) continue;
    rotated.push_back(name);
  }
  if (rotated.size() <= opt_.keep_rotated) return;
  // Names carry the rotation time, so name order is age order.
  std::sort(rotated.begin(), rotated.end());
  // With 93 rotated files and a limit of 90, the first 3 in name order are removed.
  const std::size_t excess = rotated.size() - opt_.keep_rotated;
  for (std::size_t i = 0; i < excess; ++i) fs::remove(opt_.directory / rotated[i], ec);
}

// The caller must hold mutex_. The size test is strict and looks at what the file holds before
// this line, so a file can pass max_bytes by its last line.
void FileSink::write_locked(std::string_view line) {
  if (fd_ >= 0 && (size_ > opt_.max_bytes || day_key(opt_.clock()) != day_key_)) {
    rotate();
    (void)begin_file();
  }
  if (fd_ < 0) {
    if (!begin_file()) return;
  }
  // A log write that fails is dropped; logging never stops the service.
  size_ += detail::write_fully(fd_, line);
}

void FileSink::write(const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  write_locked(line);
}

void FileSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  write_locked(line);
}

}  // namespace qmz_common::log
