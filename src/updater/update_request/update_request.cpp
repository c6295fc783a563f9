#include "src/updater/update_request/update_request.h"

#include <algorithm>

namespace libvantorel::updater {

Result<std::uint64_t> read_body(const UpdateBodyReader& body, std::uint64_t limit,
                                std::span<std::uint8_t> buffer,
                                const std::function<Result<>(std::span<const std::uint8_t>)>& take) {
  std::uint64_t received = 0;
  while (received < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - received));
    auto n = body(buffer.first(want));
    if (!n) {
      if (n.error().kind() == qmz_common::ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    if (*n > want) return qmz_common::fail("the body reader overran its buffer");
    if (auto t = take(buffer.first(*n)); !t) return std::unexpected(t.error());
    received += *n;
  }
  return received;
}

}  // namespace libvantorel::updater
