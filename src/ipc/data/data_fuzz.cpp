// libFuzzer target of the message reader: any bytes must give a message or an error
// (never a crash, a leak or unbounded recursion), and a message read must be
// written to a text that reads back to an equal message.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/ipc/data/data.h"

namespace {

// A cursor coordinate beyond the float range reads as an infinity, which is written
// as null and so cannot be read back.
bool has_non_finite_cursor(const libvantorel::ipc::Data& d) {
  const auto* board = d.get_if<"Whiteboard">();
  if (!board) return false;
  const auto* cursor = board->second.get_if<"Cursor">();
  return cursor && (!std::isfinite(cursor->x) || !std::isfinite(cursor->y));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace libvantorel::ipc;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto data = read_data(text);
  if (!data) return 0;
  std::string written;
  write_data(*data, written);
  auto again = read_data(written);
  if (!again) {
    if (has_non_finite_cursor(*data)) return 0;
    std::abort();
  }
  if (!(*again == *data)) std::abort();
  return 0;
}
