// The HTTPS GET that the updater's downloads go through, as the updater needs it: the
// response's status and a reader of its body. The strict HTTPS client supplies the
// real one; tests serve bodies from memory. `read_body` is the one loop over a body:
// at most `limit` bytes, in reads of at most the buffer's size, an interrupted read
// retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::updater {

using qmz_common::Result;

// Reads the next bytes of a body into `into`: how many (1 or more), 0 at its end, or
// an error (one of kind Interrupted is retried).
using UpdateBodyReader = std::function<Result<std::size_t>(std::span<std::uint8_t> into)>;

struct UpdateResponse {
  std::uint16_t status = 0;
  std::string status_text;  // the code and its reason phrase: "404 Not Found"
  UpdateBodyReader body;

  bool success() const noexcept { return status >= 200 && status <= 299; }
};

// Sends a GET for the URL; a transport error is returned as it is.
using UpdateGet = std::function<Result<UpdateResponse>(std::string_view url)>;

// GETs on the strict HTTPS client (a fresh client, proved by its HEAD probe, per
// request), the body read as it arrives. Errors: the client's (an unparsable URL, not
// https) and the transport's, as their detailed text.
// A sidecar: 30 seconds for the whole request.
Result<UpdateResponse> strict_sidecar_get(std::string_view url);

// How long an image of a signed size may take. It may take minutes, but not for ever:
// the transfer ends when fewer than `min_rate` bytes a second arrived on average over
// the last `window`, and in any case after `base` plus the size at `budget_rate`
// bytes a second.
struct ImagePace {
  std::uint64_t min_rate = 1024;
  std::chrono::seconds window{30};
  std::chrono::seconds base{300};
  std::uint64_t budget_rate = 64 * 1024;
};

// The pace of one image transfer of `size` bytes that began at `start`.
class TransferPace {
 public:
  TransferPace(std::uint64_t size, std::chrono::steady_clock::time_point start, ImagePace pace = {});
  // Why the transfer ends at `now` with `received` bytes so far ("Update image download
  // too slow: ..." or "... took longer than ..."); none while it may go on.
  std::optional<std::string> check(std::uint64_t received, std::chrono::steady_clock::time_point now);
  // base + size / budget_rate.
  std::chrono::milliseconds time_limit() const noexcept { return limit_; }

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t received;
  };
  std::uint64_t size_;
  std::chrono::steady_clock::time_point start_;
  ImagePace pace_;
  std::chrono::milliseconds limit_;
  // About one a second; the first is the newest at least a window old.
  std::deque<Sample> samples_;
};

// An image of `size` bytes: 30 seconds to connect, then the transfer runs at the pace
// above; when the pace ends it, the reason is logged at warn and is the body's error.
Result<UpdateResponse> strict_image_get(std::string_view url, std::uint64_t size);

// Hands each chunk of the body to `take` until its end or until `limit` bytes came;
// how many came. The first error of the body or of `take` ends it.
Result<std::uint64_t> read_body(const UpdateBodyReader& body, std::uint64_t limit,
                                std::span<std::uint8_t> buffer,
                                const std::function<Result<>(std::span<const std::uint8_t>)>& take);

}  // namespace libvantorel::updater
