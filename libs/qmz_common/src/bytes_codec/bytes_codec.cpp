/*
 * Turns payloads into length-prefixed frames and takes them back out of a growing buffer. Decoding
 * runs in two steps joined by body_length_: the header is consumed once and its length kept, then
 * later calls wait until that many bytes have arrived. The end-of-stream check reuses the same
 * decoder and then looks at what is left over.
 */
#include "libs/qmz_common/src/bytes_codec/bytes_codec.h"

#include <algorithm>

namespace qmz_common {

Result<> BytesCodec::encode_frame(std::span<const std::uint8_t> payload, BytesMut& out) const {
  if (raw_) {
    out.append(payload);
    return {};
  }
  const std::size_t n = payload.size();
  std::uint8_t header[4];
  std::size_t h;
  if (n < 0x40) {
    header[0] = static_cast<std::uint8_t>(n << 2);
    h = 1;
  } else if (n <= 0x3FFF) {
    // For 300 this is 300 << 2 | 1 = 0x04B1, stored low byte first as B1 04.
    const auto v = static_cast<std::uint32_t>((n << 2) | 1);
    header[0] = static_cast<std::uint8_t>(v);
    header[1] = static_cast<std::uint8_t>(v >> 8);
    h = 2;
  } else if (n <= 0x3FFFFF) {
    const auto v = static_cast<std::uint32_t>((n << 2) | 2);
    header[0] = static_cast<std::uint8_t>(v);
    header[1] = static_cast<std::uint8_t>(v >> 8);
    header[2] = static_cast<std::uint8_t>(v >> 16);
    h = 3;
  } else if (n <= kLargestPayload) {
    const auto v = static_cast<std::uint32_t>((n << 2) | 3);
    header[0] = static_cast<std::uint8_t>(v);
    header[1] = static_cast<std::uint8_t>(v >> 8);
    header[2] = static_cast<std::uint8_t>(v >> 16);
    header[3] = static_cast<std::uint8_t>(v >> 24);
    h = 4;
  } else {
    // Nothing has been appended yet, so out is unchanged on this path.
    return fail(ErrorKind::InvalidInput, "Overflow");
  }
  out.append({header, h});
  out.append(payload);
  return {};
}

Result<std::optional<Bytes>> BytesCodec::decode_frame(BytesMut& in) {
  if (raw_) {
    if (in.empty()) return std::optional<Bytes>{};
    return std::optional<Bytes>{in.split()};
  }
  if (!body_length_) {
    if (in.empty()) return std::optional<Bytes>{};
    const std::size_t h = (in[0] & 3u) + 1;
    if (in.size() < h) return std::optional<Bytes>{};
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < h; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    const std::size_t n = value >> 2;
    // Must come before advance(), so a refused header stays in the buffer and body_length_ stays
    // unset.
    if (n > max_length_) return fail(ErrorKind::InvalidData, "Too big packet");
    in.advance(h);
    const std::size_t buffered = in.size();
    const std::size_t missing = n > buffered ? n - buffered : 0;
    const std::size_t ahead = std::min(missing, kMaxReserveAhead);
    // A header alone can announce about 1 GiB, so the room taken here is capped; the rest must
    // grow as data arrives.
    if (in.spare_capacity() < ahead) in.reserve(ahead);
    body_length_ = n;
  }
  const std::size_t n = *body_length_;
  // A zero length passes at once and yields an empty frame, which differs from no frame.
  if (in.size() < n) return std::optional<Bytes>{};
  body_length_.reset();
  return std::optional<Bytes>{in.split_to(n)};
}

Result<std::optional<Bytes>> BytesCodec::decode_eof(BytesMut& in) {
  auto frame = decode_frame(in);
  if (!frame || frame->has_value()) return frame;
  // A consumed header whose payload never came is a truncated frame too, even
  // though no byte of it is left in the buffer.
  if (!in.empty() || body_length_) return fail(ErrorKind::Other, "bytes remaining on stream");
  return std::optional<Bytes>{};
}

}  // namespace qmz_common
