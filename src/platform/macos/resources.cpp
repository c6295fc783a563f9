/*
 * Finds a resource by walking the table and returns a view of its bytes, without copying them.
 */
#include "src/platform/macos/resources.h"

namespace libvantorel::platform::macos {

std::optional<std::span<const unsigned char>> embedded_resource(std::string_view name) {
  for (const auto& r : EMBEDDED_RESOURCES)
    if (r.name == name) return r.contents;
  return std::nullopt;
}

}  // namespace libvantorel::platform::macos
