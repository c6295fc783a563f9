/*
 * Turns a JSON text into nodes stored in the order of the text, then reads them back by index.
 * Document::parse drives nlohmann's parser, whose events make Builder append nodes and, when an
 * array or object closes, write its end index into the node already stored for it. ValueRef and
 * its iterators hold just a document pointer and a node index, and step between siblings with
 * Document::next, which uses that end index to jump over a whole subtree. The links are complete
 * only after a full parse, so parse returns a Document only on success.
 */
#include "libs/qmz_common/src/json/document.h"

#include <limits>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common::json {

// Receives the SAX events of nlohmann's parser and appends nodes. A false return
// stops the parser; the reason is kept in `error`.
struct Builder {
  using Node = Document::Node;

  Document& doc;
  unsigned max_depth;
  std::vector<std::uint32_t> open;  // indices of the open arrays and objects
  std::string error;

  // Counts the new value in its parent when that is an array; members of an object are counted by
  // key() instead, so a member's value is not counted twice. The returned reference holds only
  // until the next node is appended, since the vector may reallocate.
  Node& push(Kind kind) {
    if (!open.empty() && doc.nodes_[open.back()].kind == Kind::Array) ++doc.nodes_[open.back()].a;
    Node& n = doc.nodes_.emplace_back();
    n.kind = kind;
    n.u = 0;
    return n;
  }
  void push_text(Kind kind, const std::string& text) {
    Node& n = push(kind);
    n.a = static_cast<std::uint32_t>(doc.chars_.size());
    n.b = static_cast<std::uint32_t>(text.size());
    doc.chars_.append(text);
  }
  bool open_container(Kind kind) {
    // Tested before the push, so max_depth containers may be open at once: with a limit of 3, the
    // third '[' finds two open and passes, the fourth finds three and is refused.
    if (open.size() >= max_depth) {
      error = "recursion limit exceeded";
      return false;
    }
    push(kind);
    open.push_back(static_cast<std::uint32_t>(doc.nodes_.size() - 1));
    return true;
  }
  bool close_container() {
    // Every descendant has been appended by now, so the current node count is the index one past
    // the subtree. For {"a":[1,2]} the nodes are object 0, key 1, array 2, numbers 3 and 4; both
    // containers get b = 5.
    doc.nodes_[open.back()].b = static_cast<std::uint32_t>(doc.nodes_.size());
    open.pop_back();
    return true;
  }

  bool null() {
    push(Kind::Null);
    return true;
  }
  bool boolean(bool v) {
    push(Kind::Bool).boolean = v;
    return true;
  }
  bool number_integer(std::int64_t v) {
    push(Kind::Int).i = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    push(Kind::Uint).u = v;
    return true;
  }
  // Integers that do not fit in 64 bits also arrive here, as the nearest double:
  // 18446744073709551616 becomes a Float.
  bool number_float(double v, const std::string&) {
    push(Kind::Float).f = v;
    return true;
  }
  bool string(std::string& v) {
    push_text(Kind::String, v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  // The size argument is ignored because the parser cannot know it in advance for JSON text; the
  // count grows in the node's `a` instead.
  bool start_object(std::size_t) { return open_container(Kind::Object); }
  bool key(std::string& v) {
    // Keys arrive only directly inside an object, so the innermost open container is the object
    // this member belongs to.
    ++doc.nodes_[open.back()].a;
    Node& n = doc.nodes_.emplace_back();
    n.kind = Kind::Key;
    n.u = 0;
    n.a = static_cast<std::uint32_t>(doc.chars_.size());
    n.b = static_cast<std::uint32_t>(v.size());
    doc.chars_.append(v);
    return true;
  }
  bool end_object() { return close_container(); }
  bool start_array(std::size_t) { return open_container(Kind::Array); }
  bool end_array() { return close_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The message quotes the text it stopped at, which may be invalid UTF-8.
    error.clear();
    if (is_valid_utf8(what)) {
      error.assign(what);
    } else {
      // Bytes from 0x80 up are spelled out, so the message becomes plain ASCII: the byte 0xFF
      // turns into the four characters \xff.
      for (const char c : what) {
        if (static_cast<unsigned char>(c) < 0x80) error.push_back(c);
        else error += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      }
    }
    return false;
  }
};

Result<Document> Document::parse(std::string_view text, unsigned max_depth) {
  // Offsets into the text are 32-bit; frames are bounded far below that.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::InvalidData, "JSON text too long");
  // nlohmann's lexer skips a byte order mark; JSON texts on the wire carry none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(ErrorKind::InvalidData, "byte order mark before the JSON value");
  try {
    Document doc;
    doc.nodes_.reserve(text.size() / 6 + 4);
    doc.chars_.reserve(text.size());
    Builder builder{doc, max_depth, {}, {}};
    const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    // root() refers to node 0 without a check, so a Document without nodes must not be returned.
    if (!ok || doc.nodes_.empty()) {
      return fail(ErrorKind::InvalidData,
                  builder.error.empty() ? std::string("invalid JSON") : std::move(builder.error));
    }
    return doc;
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::InvalidData, "out of memory while reading JSON");
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidData, e.what());
  }
}

// These accessors do not check the kind. The numbers share one union with `b`, so the caller tests
// kind() first and reads the matching member.
Kind ValueRef::kind() const noexcept { return doc_->nodes_[index_].kind; }
bool ValueRef::boolean() const noexcept { return doc_->nodes_[index_].boolean; }
std::int64_t ValueRef::int_value() const noexcept { return doc_->nodes_[index_].i; }
std::uint64_t ValueRef::uint_value() const noexcept { return doc_->nodes_[index_].u; }
double ValueRef::float_value() const noexcept { return doc_->nodes_[index_].f; }

// Needs a String node. The view points into the Document's buffer and must not outlive it.
std::string_view ValueRef::string() const noexcept {
  const auto& n = doc_->nodes_[index_];
  return std::string_view(doc_->chars_).substr(n.a, n.b);
}

std::size_t ValueRef::size() const noexcept {
  const auto& n = doc_->nodes_[index_];
  // In a String or Key node `a` is an offset into the text buffer, so it may be reported as a
  // count only for containers.
  return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.a : 0;
}

ValueRef::ArrayIter& ValueRef::ArrayIter::operator++() noexcept {
  pos_ = doc_->next(pos_);
  return *this;
}

ValueRef::Member ValueRef::MemberIter::operator*() const noexcept {
  const auto& k = doc_->nodes_[pos_];
  return {std::string_view(doc_->chars_).substr(k.a, k.b), ValueRef(doc_, pos_ + 1)};
}

ValueRef::MemberIter& ValueRef::MemberIter::operator++() noexcept {
  // The value sits right after its key, so stepping from the value skips all it contains. In
  // {"a":[1,2],"b":3} the iterator goes from key 1 past the array at 2 to key 5, then to 7, the
  // object's end.
  pos_ = doc_->next(pos_ + 1);
  return *this;
}

ValueRef::Range<ValueRef::ArrayIter> ValueRef::elements() const noexcept {
  const auto& n = doc_->nodes_[index_];
  // Two equal positions make an empty range, so looping over a value of another kind does nothing.
  if (n.kind != Kind::Array) return {{doc_, index_}, {doc_, index_}};
  return {{doc_, index_ + 1}, {doc_, n.b}};
}

ValueRef::Range<ValueRef::MemberIter> ValueRef::members() const noexcept {
  const auto& n = doc_->nodes_[index_];
  if (n.kind != Kind::Object) return {{doc_, index_}, {doc_, index_}};
  return {{doc_, index_ + 1}, {doc_, n.b}};
}

// Walks over i siblings, so the cost grows with i; use elements() to visit a whole array. There is
// no bounds check: i must be below size().
ValueRef ValueRef::element(std::size_t i) const noexcept {
  std::uint32_t pos = index_ + 1;
  while (i-- > 0) pos = doc_->next(pos);
  return {doc_, pos};
}

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int:
    case Kind::Uint: return "integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Key: return "key";
  }
  // Reached only by a value outside the enumerators.
  return "value";
}

}  // namespace qmz_common::json
