#include "libs/qmz_common/src/bytes/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace qmz_common {

namespace detail {

Block::Block(std::size_t cap) : capacity(cap) {
  if (cap > 0) {
    data = static_cast<std::uint8_t*>(std::malloc(cap));
    if (data == nullptr) throw std::bad_alloc();
  }
}

Block::~Block() { std::free(data); }

void Block::resize(std::size_t cap) {
  // realloc lets the allocator grow large blocks by remapping pages instead of copying.
  auto* p = static_cast<std::uint8_t*>(std::realloc(data, cap));
  if (p == nullptr && cap > 0) throw std::bad_alloc();
  data = p;
  capacity = cap;
}

}  // namespace detail

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  auto block = std::make_shared<detail::Block>(data.size());
  std::memcpy(block->data, data.data(), data.size());
  const std::uint8_t* p = block->data;
  return Bytes(std::move(block), p, data.size());
}

Bytes Bytes::copy_from(std::string_view text) {
  return copy_from({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void BytesMut::reserve(std::size_t additional) {
  if (spare_capacity() >= additional) return;
  const std::size_t len = size();
  const std::size_t needed = len + additional;
  if (!block_) {
    block_ = std::make_shared<detail::Block>(needed);
    begin_ = end_ = 0;
    return;
  }
  if (block_.use_count() == 1) {
    // Reclaim the consumed front first; the move is cheap when at most as many
    // bytes are moved as were consumed, which keeps front consumption linear.
    if (begin_ > 0 && begin_ >= len) {
      if (len > 0) std::memmove(block_->data, block_->data + begin_, len);
      begin_ = 0;
      end_ = len;
      if (block_->capacity >= needed) return;
    }
    block_->resize(begin_ + needed);
    return;
  }
  // A Bytes view still refers to the front: move only the unread tail.
  auto fresh = std::make_shared<detail::Block>(needed);
  if (len > 0) std::memcpy(fresh->data, block_->data + begin_, len);
  block_ = std::move(fresh);
  begin_ = 0;
  end_ = len;
}

void BytesMut::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Appending grows geometrically so that many small appends stay linear; only an
  // explicit reserve() grows by exactly what is asked.
  if (spare_capacity() < bytes.size()) reserve(std::max(bytes.size(), size()));
  std::memcpy(block_->data + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void BytesMut::advance(std::size_t n) noexcept {
  begin_ += n;
  if (begin_ == end_ && block_ && block_.use_count() == 1) begin_ = end_ = 0;
}

Bytes BytesMut::split_to(std::size_t n) {
  if (n == 0) return {};
  Bytes out(block_, block_->data + begin_, n);
  begin_ += n;
  return out;
}

}  // namespace qmz_common
