// The unicode module (unicode.h): the only code that calls ICU.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "libs/qmz_common/src/unicode/unicode.h"

namespace qmz_common::unicode {

namespace {

// The fields are views into line, so the caller must keep its bytes alive. A start of -1 means
// that no field is open.
std::vector<std::string_view> icu_white_space_fields(std::string_view line) {
  std::vector<std::string_view> out;
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const auto n = static_cast<int32_t>(line.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    // U8_NEXT moves i past the character, so its first byte is remembered to end the field there.
    // For the bytes 61 C2 A0 62 (a no-break space in the middle) the fields are [0,1) and [3,4).
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // An ill-formed sequence yields a negative c and counts as field text, not as a separator.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      out.push_back(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(line.substr(static_cast<std::size_t>(start)));
  return out;
}

std::optional<std::string> icu_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const auto n = static_cast<int32_t>(text.size());
  // UTF-16 never needs more units than UTF-8 has bytes, so this size is enough.
  std::u16string utf16(static_cast<std::size_t>(n) + 1, u'\0');
  int32_t len16 = 0;
  u_strFromUTF8Lenient(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, text.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  utf16.resize(static_cast<std::size_t>(len16));
  // Full case mapping may lengthen the text: ask, then map.
  status = U_ZERO_ERROR;
  const int32_t want = u_strToLower(nullptr, 0, utf16.data(), len16, "", &status);
  std::u16string lowered(static_cast<std::size_t>(want), u'\0');
  // The sizing call reports a buffer overflow through status, and ICU functions do nothing when
  // entered with a failure, hence the reset before each next call.
  status = U_ZERO_ERROR;
  u_strToLower(lowered.data(), want, utf16.data(), len16, "", &status);
  if (U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lowered.data(), want, &status);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, lowered.data(), want, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

// The unmangled name must stay equal to kModuleEntry, by which the loader looks it up.
extern "C" __attribute__((visibility("default"))) void vantorel_unicode_module(Module* into) {
  into->white_space_fields = &icu_white_space_fields;
  into->lower = &icu_lower;
}

}  // namespace qmz_common::unicode
