// Length-prefixed frame codec of the IPC and TCP streams.
//
// A frame is a 1 to 4 byte little-endian header, whose low two bits hold the header
// length minus one and whose value shifted right by two is the payload length, then
// the payload. Raw mode has no headers. The codec only transforms buffers; the
// stream that owns it reads and writes the socket. Errors: "Overflow" (invalid
// input) when a payload is too long to encode, "Too big packet" (invalid data) when
// a header announces more than max_length, "bytes remaining on stream" (other) when
// the stream ends inside a frame. An error consumes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "libs/qmz_common/src/bytes/bytes.h"
#include "libs/qmz_common/src/error/error.h"

namespace qmz_common {

class BytesCodec {
 public:
  static constexpr std::size_t kNoMaximum = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kLargestPayload = 0x3FFFFFFF;
  // The decoder never makes room for more than this many bytes ahead of arrived data.
  static constexpr std::size_t kMaxReserveAhead = 0x40000;

  BytesCodec() = default;
  explicit BytesCodec(std::size_t max_length, bool raw = false)
      : max_length_(max_length), raw_(raw) {}

  static BytesCodec raw_mode() { return BytesCodec(kNoMaximum, true); }

  void set_max_length(std::size_t n) noexcept { max_length_ = n; }
  void set_raw(bool raw) noexcept { raw_ = raw; }
  std::size_t max_length() const noexcept { return max_length_; }
  bool raw() const noexcept { return raw_; }

  // Appends one frame holding `payload` to `out`.
  Result<> encode_frame(std::span<const std::uint8_t> payload, BytesMut& out) const;

  // Takes at most one frame from the front of `in`: a frame, nothing yet, or an error.
  Result<std::optional<Bytes>> decode_frame(BytesMut& in);

  // The end-of-stream rule: the last decode after the socket reported its end. Gives a
  // frame, nothing when the stream ended cleanly between frames, or the error
  // "bytes remaining on stream" when it ended inside a frame.
  Result<std::optional<Bytes>> decode_eof(BytesMut& in);

  // True while a header has been consumed and its payload is still awaited.
  bool in_body() const noexcept { return body_length_.has_value(); }

 private:
  std::size_t max_length_ = kNoMaximum;
  bool raw_ = false;
  std::optional<std::size_t> body_length_;  // Body state; Head when empty
};

}  // namespace qmz_common
