/*
 * Connects the JSON codec to the channel's error type, so that exceptions thrown while reading
 * become InvalidData results.
 */
#include "src/ipc/data/data.h"

#include <new>

#include <fmt/format.h>

namespace libvantorel::ipc {

qmz_common::Result<Data> read_data(std::string_view json) {
  try {
    return json::from_json<Data>(json);
  } catch (const std::bad_alloc&) {
    return qmz_common::fail(qmz_common::ErrorKind::InvalidData, "out of memory reading a message");
  } catch (const std::exception& e) {
    return qmz_common::fail(qmz_common::ErrorKind::InvalidData, e.what());
  }
}

void write_data(const Data& data, std::string& out) { json::Codec<Data>::write(out, data); }

std::string data_kind(const Data& data) { return fmt::format("Discriminant({})", data.index()); }

namespace fs {

json::Status BlockBytes::read(json::ValueRef in, std::vector<std::uint8_t>& out) {
  // A string stands for its own bytes, so "ab" gives 97, 98; an array is read element by element.
  if (in.is_string()) {
    const auto text = in.string();
    out.assign(text.begin(), text.end());
    return {};
  }
  if (!in.is_array()) return json::invalid_type(in, "byte array");
  return json::Codec<std::vector<std::uint8_t>>::read(in, out);
}

}  // namespace fs

}  // namespace libvantorel::ipc
