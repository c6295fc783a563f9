// Reading one top-level value of a property list file, XML or binary, as the update
// installer reads Info.plist files: a string as it is, an integer in decimal, a
// boolean as "true" or "false". Errors (their text names the file and the key): the
// file cannot be read, is no property list, has no dictionary at its top, lacks the
// key, or holds another kind of value there.
#pragma once

#include <string>

#include "libs/qmz_common/src/error/error.h"

namespace port {

qmz_common::Result<std::string> plist_value(const std::string& path, const std::string& key);

}  // namespace port
