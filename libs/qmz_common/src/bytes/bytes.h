// Byte buffers for the framed streams.
//
// BytesMut is a growable buffer that is read from the front: consuming bytes moves a
// start offset (no copying), and split_to() hands the front bytes out as a Bytes view
// that shares the storage, so a decoded frame is never copied. Storage is only
// compacted or reallocated when no Bytes view still refers to it; otherwise the unread
// tail moves to a fresh block. reserve() grows by exactly what it is asked for, so a
// reader decides how far ahead of the arrived data memory is taken; append() grows
// geometrically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmz_common {

namespace detail {
struct Block {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  explicit Block(std::size_t cap);
  ~Block();
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // Grows or shrinks in place or by moving; only valid while nobody else refers to it.
  void resize(std::size_t cap);
};
}  // namespace detail

// An immutable run of bytes; copies share the storage.
class Bytes {
 public:
  Bytes() = default;
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view text);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::vector<std::uint8_t> to_vector() const { return {data_, data_ + size_}; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  friend class BytesMut;
  Bytes(std::shared_ptr<detail::Block> block, const std::uint8_t* data, std::size_t size)
      : block_(std::move(block)), data_(data), size_(size) {}

  std::shared_ptr<detail::Block> block_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(std::size_t capacity) { reserve(capacity); }

  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return end_ == begin_; }
  const std::uint8_t* data() const noexcept { return block_ ? block_->data + begin_ : nullptr; }
  std::span<const std::uint8_t> span() const noexcept { return {data(), size()}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return block_->data[begin_ + i]; }

  // Room behind the data that can be written without growing.
  std::size_t spare_capacity() const noexcept { return block_ ? block_->capacity - end_ : 0; }
  // Total bytes held (data plus spare), for tests of the growth rule.
  std::size_t capacity() const noexcept { return block_ ? block_->capacity - begin_ : 0; }

  // Makes sure at least `additional` bytes can be appended without growing.
  void reserve(std::size_t additional);
  // Writable room of spare_capacity() bytes; commit() makes written bytes part of the data.
  std::uint8_t* spare() noexcept { return block_ ? block_->data + end_ : nullptr; }
  void commit(std::size_t n) noexcept { end_ += n; }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text) {
    append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void push_back(std::uint8_t b) { append({&b, 1}); }

  // Drops the first n bytes (n <= size()).
  void advance(std::size_t n) noexcept;
  // Removes the first n bytes (n <= size()) and returns them without copying.
  Bytes split_to(std::size_t n);
  // Removes and returns everything.
  Bytes split() { return split_to(size()); }
  void clear() noexcept { begin_ = end_; }

 private:
  std::shared_ptr<detail::Block> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace qmz_common
