// Outside text in log records (option values, server names, peer data, file contents,
// paths under HOME): every control character and DEL is written as "\u{hex}" and a
// reverse solidus as "\\", so a line feed or an escape sequence in the text can
// neither end its record nor pass for another one. Plain text stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace qmz_common::log {

std::string escaped(std::string_view text);
// The same between double quotes, a quotation mark inside escaped too.
std::string quoted(std::string_view text);

}  // namespace qmz_common::log
