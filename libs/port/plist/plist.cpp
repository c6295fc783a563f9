/*
 * Loads a whole property list file into memory, has libplist parse it, and turns one entry of the
 * top dictionary into text. The checks run from the outside in (file, format, top node, key, value
 * type), so the error names the first thing that does not hold.
 */
#include "libs/port/plist/plist.h"

#include <plist/plist.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

namespace port {

namespace {

using qmz_common::ErrorKind;
using qmz_common::fail;

// Frees the whole tree, including the nodes reached through it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

}  // namespace

qmz_common::Result<std::string> plist_value(const std::string& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since later calls may overwrite errno and both the kind and the text need the
    // same value.
    const int err = errno;
    return fail(qmz_common::Error::kind_of_errno(err),
                fmt::format("Error reading {}: {}", path, std::strerror(err)));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("Error reading {}", path));
  // libplist takes a 32-bit length; without this check the cast below would silently cut a larger
  // size.
  if (data.size() > std::numeric_limits<uint32_t>::max())
    return fail(ErrorKind::InvalidData, fmt::format("{} is too large for a property list", path));

  // The parser's return code is not looked at: a failed parse shows as this pointer still being
  // null.
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  PlistPtr root(raw);
  if (!root) return fail(ErrorKind::InvalidData, fmt::format("{} is not a property list", path));
  if (plist_get_node_type(root.get()) != PLIST_DICT)
    return fail(ErrorKind::InvalidData, fmt::format("{} holds no dictionary at its top", path));
  // Borrowed from the dictionary: it is valid while `root` lives and must not be freed on its own.
  plist_t item = plist_dict_get_item(root.get(), key.c_str());
  if (!item)
    return fail(ErrorKind::NotFound, fmt::format("Entry \"{}\" does not exist in {}", key, path));

  switch (plist_get_node_type(item)) {
    case PLIST_STRING: {
      char* s = nullptr;
      // Gives an allocated copy, which is freed once the std::string holds the text.
      plist_get_string_val(item, &s);
      std::string value = s ? s : "";
      std::free(s);
      return value;
    }
    case PLIST_UINT: {
      // This libplist keeps every integer here, a negative one as its 64-bit pattern,
      // and does not tell the two apart: read as signed, the form lists write.
      uint64_t v = 0;
      // For example, 0xFFFFFFFFFFFFFFFF comes out as "-1".
      plist_get_uint_val(item, &v);
      return std::to_string(static_cast<int64_t>(v));
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(item, &b);
      return std::string(b ? "true" : "false");
    }
    default:
      return fail(ErrorKind::InvalidData,
                  fmt::format("Entry \"{}\" in {} is not a string, integer or boolean", key, path));
  }
}

}  // namespace port
