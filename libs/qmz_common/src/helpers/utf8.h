// UTF-8 validity, as the readers of files and messages need it (no overlong forms,
// no surrogates, nothing above U+10FFFF), and the lossy reading of bytes as text.
#pragma once

#include <string>
#include <string_view>

namespace qmz_common {

bool is_valid_utf8(std::string_view text) noexcept;

// The bytes as text with every invalid sequence (each maximal ill-formed subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 of `c`; a value that is no Unicode scalar goes out as U+FFFD.
void append_utf8(std::string& out, char32_t c);

}  // namespace qmz_common
