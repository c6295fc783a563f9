/*
 * Parses level filters, formats records and passes them to the sinks of one process-wide logger. A
 * record meets two gates: an atomic maximum level that rejects cheaply, then the filter of the
 * installed logger for its target. Installing or removing a logger swaps an atomic pointer, so
 * logging threads read it without a lock. For that reason a published logger is not changed and a
 * replaced one is not freed.
 */
#include "libs/qmz_common/src/log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace qmz_common::log {

namespace detail {
// Off is the lowest value, so until a logger is installed even Error (1 <= 0) fails the first
// gate.
std::atomic<Level> g_max_level{Level::Off};

// A write may accept only part of the text, so the loop continues from the first unwritten byte.
// Any error but EINTR, or a zero result, ends it, and the caller gets a count below text.size().
std::size_t write_fully(int fd, std::string_view text) noexcept {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}
}  // namespace detail

namespace {

struct Logger {
  LogSpec levels;
  std::vector<std::shared_ptr<Sink>> sinks;
};

std::atomic<Logger*> g_logger{nullptr};

// Replaced loggers stay alive (a thread may still be writing through one) and
// reachable, so that leak checkers see them as held.
void retire(Logger* old) {
  static std::mutex m;
  // Allocated once and never destroyed, so the list and its loggers stay valid while static
  // objects are torn down at exit.
  static auto& retired = *new std::vector<Logger*>();
  if (old == nullptr) return;
  std::lock_guard lock(m);
  retired.push_back(old);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Case is ignored. The casts to unsigned char matter because tolower is undefined for negative
// char values other than EOF.
std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Rejects an empty path, as in "=info", and inner spaces, as in "bad path=info". The caller has
// already trimmed the ends.
bool valid_module_path(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

class StderrSink final : public Sink {
 public:
  void write(const Record& record) override {
    // Formatting happens before the lock, and the newline goes out with the line, so records of
    // threads sharing this sink do not mix.
    std::string line = format_line(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    detail::write_fully(STDERR_FILENO, line);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::expected<LogSpec, std::string> LogSpec::parse(std::string_view text) {
  LogSpec levels;
  bool any = false;
  std::size_t pos = 0;
  // The bound includes text.size(), so a trailing comma just gives one empty entry, which is
  // skipped. After the last entry pos becomes size + 1 and ends the loop: "debug,curl=warn" has 15
  // characters and pos runs 0, 6, 16.
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view entry =
        trim(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    any = true;
    // The split is at the first "=", so "a=b=info" fails with the level text "b=info".
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(entry);
      if (!level) return std::unexpected(fmt::format("invalid log level '{}'", entry));
      // A later bare level replaces an earlier one, just as a repeated module path below takes its
      // last level.
      levels.default_ = *level;
      continue;
    }
    const std::string_view module = trim(entry.substr(0, eq));
    const std::string_view level_text = trim(entry.substr(eq + 1));
    if (!valid_module_path(module))
      return std::unexpected(fmt::format("invalid module path '{}'", module));
    auto level = parse_level(level_text);
    if (!level) return std::unexpected(fmt::format("invalid log level '{}'", level_text));
    auto same = std::find_if(levels.modules_.begin(), levels.modules_.end(),
                             [&](const auto& m) { return m.first == module; });
    if (same != levels.modules_.end())
      same->second = *level;
    else
      levels.modules_.emplace_back(std::string(module), *level);
  }
  // Text made only of commas and blanks ends here too, not just an empty string.
  if (!any) return std::unexpected(std::string("empty log filter"));
  // level_for takes the first match, so longer paths must come first: "webrtc::ice" (11
  // characters) is tried before "webrtc" (6).
  std::stable_sort(levels.modules_.begin(), levels.modules_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return levels;
}

Level LogSpec::level_for(std::string_view target) const noexcept {
  for (const auto& [module, level] : modules_)
    if (target.starts_with(module)) return level;
  return default_;
}

// An upper bound for the first gate: "info,noisy=error" gives Info, and "error,ipc=trace" gives
// Trace.
Level LogSpec::max_level() const noexcept {
  Level max = default_;
  for (const auto& m : modules_) max = std::max(max, m.second);
  return max;
}

std::string format_local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast rounds toward zero, so times before 1970 can leave a negative remainder. Half a
  // second before the epoch gives 0 s and -500000 µs, which becomes -1 s and 500000 µs.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1000000;
  }
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  // The sign is split off so that hours and minutes are both positive: -10800 prints as -03:00,
  // 19800 as +05:30.
  const long off = tm.tm_gmtoff;
  const long abs_off = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06} {}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                     off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
}

std::string format_line(const Record& r) {
  return fmt::format("[{}] {} [{}:{}] {}", format_local_time(r.time), level_name(r.level),
                     r.file.empty() ? std::string_view("<unnamed>") : r.file, r.line, r.message);
}

std::shared_ptr<Sink> make_stderr_sink() { return std::make_shared<StderrSink>(); }

void install(LogSpec levels, std::vector<std::shared_ptr<Sink>> sinks) {
  // Must be read before levels is moved into the logger.
  const Level max = levels.max_level();
  auto* logger = new Logger{std::move(levels), std::move(sinks)};
  // The pointer is published before the first gate is raised. The release half of the exchange
  // pairs with the acquire loads in enabled and write, so a reader sees a complete Logger.
  retire(g_logger.exchange(logger, std::memory_order_acq_rel));
  detail::g_max_level.store(max, std::memory_order_relaxed);
}

void uninstall() {
  // Closes the first gate before taking the logger away; a thread already past it meets the null
  // checks.
  detail::g_max_level.store(Level::Off, std::memory_order_relaxed);
  retire(g_logger.exchange(nullptr, std::memory_order_acq_rel));
}

bool enabled(Level level, std::string_view target) noexcept {
  // Without this test Off would pass for every target, since it compares below or equal to any
  // level.
  if (level == Level::Off) return false;
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && level <= logger->levels.level_for(target);
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           std::string_view message) {
  // Loaded again because the logger may have been removed since the caller's check. The level is
  // not tested here: callers ask enabled first, as the macros do.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const Record record{level,
                      target,
                      file ? std::string_view(file) : std::string_view(),
                      line,
                      message,
                      std::chrono::system_clock::now()};
  for (const auto& sink : logger->sinks) sink->write(record);
}

void log_only(std::string_view error_text, std::string_view target, std::source_location where) {
  // Both gates come before the message is built, so a disabled debug level costs no formatting.
  if (!maybe_enabled(Level::Debug) || !enabled(Level::Debug, target)) return;
  write(Level::Debug, target, where.file_name(), where.line(),
        fmt::format("{}, {}:{}:{}:{}", error_text, target, where.file_name(), where.line(),
                    where.column()));
}

}  // namespace qmz_common::log
