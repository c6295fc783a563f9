// UTF-8 validity, as the readers of files and messages need it (no overlong forms,
// no surrogates, nothing above U+10FFFF).
#pragma once

#include <string_view>

namespace qmz_common {

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace qmz_common
