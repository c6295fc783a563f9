#include "libs/qmz_common/src/config/temporary_password.h"

#include <cstdint>

#include <sodium.h>

#include "libs/qmz_common/src/helpers/sodium.h"

namespace qmz_common::config {

std::string random_string(std::size_t length, std::string_view table) {
  ensure_sodium();
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t value;
    randombytes_buf(&value, sizeof value);
    out.push_back(table[value % table.size()]);
  }
  return out;
}

}  // namespace qmz_common::config
