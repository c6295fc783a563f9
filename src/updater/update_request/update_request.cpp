/*
 * Pumps a response body through a caller's buffer up to a byte limit, and decides whether a timed
 * transfer may go on. The pace check joins a total time limit, fixed at construction, with an
 * average over a sliding window of samples. It reads no clock: the caller passes the time and the
 * running byte count, and times must not go backwards, since samples are kept in time order.
 */
#include "src/updater/update_request/update_request.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace libvantorel::updater {

Result<std::uint64_t> read_body(const UpdateBodyReader& body, std::uint64_t limit,
                                std::span<std::uint8_t> buffer,
                                const std::function<Result<>(std::span<const std::uint8_t>)>& take) {
  std::uint64_t received = 0;
  while (received < limit) {
    // With a limit of 10 and a buffer of 4 the reads ask for 4, 4 and 2, so a result equal to the
    // limit does not show that the body ended.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - received));
    auto n = body(buffer.first(want));
    if (!n) {
      if (n.error().kind() == qmz_common::ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    // Checked before first(*n), which is undefined beyond the span's size.
    if (*n > want) return qmz_common::fail("the body reader overran its buffer");
    if (auto t = take(buffer.first(*n)); !t) return std::unexpected(t.error());
    received += *n;
  }
  return received;
}

namespace {

// base + size / rate, in milliseconds; without overflow for any size.
std::chrono::milliseconds pace_limit(std::uint64_t size, const ImagePace& pace) {
  using std::chrono::milliseconds;
  const std::uint64_t rate = std::max<std::uint64_t>(pace.budget_rate, 1);
  // Whole seconds and remainder are scaled apart, so the size itself is not multiplied by 1000:
  // 6586368 bytes at 65536 a second give 100000 + 500 ms.
  const std::uint64_t ms = size / rate * 1000 + size % rate * 1000 / rate;
  const auto base = std::chrono::duration_cast<milliseconds>(pace.base).count();
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 2);
  return milliseconds(base + static_cast<milliseconds::rep>(std::min(ms, largest)));
}

// Rounds up: 400500 ms reads as 401.
std::uint64_t whole_seconds(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>((ms.count() + 999) / 1000);
}

}  // namespace

TransferPace::TransferPace(std::uint64_t size, std::chrono::steady_clock::time_point start, ImagePace pace)
    : size_(size), start_(start), pace_(pace), limit_(pace_limit(size, pace)) {
  // This first sample makes front() and back() valid; trimming always leaves at least one.
  samples_.push_back({start, 0});
}

std::optional<std::string> TransferPace::check(std::uint64_t received, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  if (duration_cast<milliseconds>(now - start_) >= limit_)
    return fmt::format("Update image download took longer than {} seconds, the limit for {} bytes ({} received)",
                       whole_seconds(limit_), size_, received);
  if (now - samples_.back().at >= seconds(1)) samples_.push_back({now, received});
  while (samples_.size() >= 2 && samples_[1].at <= now - pace_.window) samples_.pop_front();
  const Sample& base = samples_.front();
  if (now - base.at < pace_.window) return std::nullopt;
  // A count below the base sample's is taken as no progress, because the unsigned subtraction
  // would wrap to a huge number.
  const std::uint64_t window_bytes = received >= base.received ? received - base.received : 0;
  const auto window_s = static_cast<std::uint64_t>(pace_.window.count());
  // By default 1024 * 30 = 30720 bytes are needed, and exactly that many pass.
  if (window_bytes >= pace_.min_rate * window_s) return std::nullopt;
  return fmt::format("Update image download too slow: {} bytes in the last {} seconds, less than {} bytes a second",
                     window_bytes, window_s, pace_.min_rate);
}

}  // namespace libvantorel::updater
