// Optional numbers in log records: "Some(5)" when known, "None" when not.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

namespace qmz_common::log {

template <class T>
std::string optional_field(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace qmz_common::log
