// A parsed JSON text as a flat, order-keeping tree: every member of an object is
// kept in the order it appears, duplicates included, so that typed readers can
// refuse a repeated field and let a later map entry win. The text is parsed through
// nlohmann-json's SAX interface (its lexer checks the syntax, UTF-8 and surrogate
// pairs) into nodes stored in one vector; strings are decoded into one buffer.
//
// Refused: syntax errors, trailing text after the value, a byte order mark,
// nesting deeper than the limit (the outermost array or object is level 1), numbers
// out of the double range. Integers keep their sign and full 64-bit value; numbers
// with a fraction or an exponent are floats. Errors carry the parser's own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace qmz_common::json {

// Int holds negative integers (and "-0"), Uint every other integer.
enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object, Key };

inline constexpr unsigned kDefaultMaxDepth = 127;

class Document;

// A value inside a Document; cheap to copy, valid while the Document lives.
class ValueRef {
 public:
  struct Member;
  class ArrayIter;
  class MemberIter;

  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  bool is_string() const noexcept { return kind() == Kind::String; }

  bool boolean() const noexcept;
  std::int64_t int_value() const noexcept;    // Kind::Int
  std::uint64_t uint_value() const noexcept;  // Kind::Uint
  double float_value() const noexcept;        // Kind::Float
  std::string_view string() const noexcept;   // Kind::String

  // Elements of an array or members of an object.
  std::size_t size() const noexcept;

  class ArrayIter {
   public:
    ValueRef operator*() const noexcept { return {doc_, pos_}; }
    ArrayIter& operator++() noexcept;
    bool operator==(const ArrayIter& o) const noexcept { return pos_ == o.pos_; }

   private:
    friend class ValueRef;
    ArrayIter(const Document* doc, std::uint32_t pos) : doc_(doc), pos_(pos) {}
    const Document* doc_;
    std::uint32_t pos_;
  };
  class MemberIter {
   public:
    Member operator*() const noexcept;
    MemberIter& operator++() noexcept;
    bool operator==(const MemberIter& o) const noexcept { return pos_ == o.pos_; }

   private:
    friend class ValueRef;
    MemberIter(const Document* doc, std::uint32_t pos) : doc_(doc), pos_(pos) {}
    const Document* doc_;
    std::uint32_t pos_;  // the key node
  };
  template <class It>
  struct Range {
    It b, e;
    It begin() const noexcept { return b; }
    It end() const noexcept { return e; }
  };
  Range<ArrayIter> elements() const noexcept;  // empty unless an array
  Range<MemberIter> members() const noexcept;  // empty unless an object
  // The i-th element of an array (i < size()).
  ValueRef element(std::size_t i) const noexcept;

  ValueRef() = default;

 private:
  friend class Document;
  ValueRef(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

struct ValueRef::Member {
  std::string_view key;
  ValueRef value;
};

class Document {
 public:
  // Parses one JSON text; nothing but whitespace may follow the value.
  static Result<Document> parse(std::string_view text, unsigned max_depth = kDefaultMaxDepth);

  ValueRef root() const noexcept { return {this, 0}; }

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // A ValueRef points at its Document, so a copy would leave them at the original.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

 private:
  friend class ValueRef;
  friend struct Builder;
  Document() = default;

  // 16 bytes: a large text holds millions of nodes. Numbers use neither a nor b.
  struct Node {
    Kind kind;
    bool boolean = false;
    // String and Key: offset and length in chars_. Array and Object: number of
    // elements or members, and the index one past the last node of the subtree.
    std::uint32_t a = 0;
    union {
      std::uint32_t b;
      std::int64_t i;
      std::uint64_t u;
      double f;
    };
  };
  static_assert(sizeof(Node) == 16);

  std::uint32_t next(std::uint32_t index) const noexcept {
    const Node& n = nodes_[index];
    return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.b : index + 1;
  }

  std::vector<Node> nodes_;
  std::string chars_;
};

// Short names of the kinds for messages: "null", "boolean", "integer", ...
std::string_view kind_name(Kind kind) noexcept;

}  // namespace qmz_common::json
