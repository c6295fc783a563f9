// Decimal arguments of the developers' driver: the whole text must be the number.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace vantorel_dev {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace vantorel_dev
