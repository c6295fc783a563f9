// The HTTPS GET that the updater's downloads go through, as the updater needs it: the
// response's status and a reader of its body. The strict HTTPS client supplies the
// real one; tests serve bodies from memory. `read_body` is the one loop over a body:
// at most `limit` bytes, in reads of at most the buffer's size, an interrupted read
// retried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
// An image, which may take minutes: 30 seconds to connect, then the transfer ends only
// when less than 1 byte arrives in 30 seconds.
Result<UpdateResponse> strict_image_get(std::string_view url);

// Hands each chunk of the body to `take` until its end or until `limit` bytes came;
// how many came. The first error of the body or of `take` ends it.
Result<std::uint64_t> read_body(const UpdateBodyReader& body, std::uint64_t limit,
                                std::span<std::uint8_t> buffer,
                                const std::function<Result<>(std::span<const std::uint8_t>)>& take);

}  // namespace libvantorel::updater
