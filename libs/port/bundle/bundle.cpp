/*
 * Finds the bundle around the running executable from the shape of its path, then reads the
 * identifier from the property list.
 */
#include "libs/port/bundle/bundle.h"

#include "libs/port/plist/plist.h"
#include "libs/port/process/process.h"

namespace port {

std::optional<std::filesystem::path> bundle_of_executable(const std::filesystem::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  const auto bundle = contents.parent_path();
  // An executable at /Contents/MacOS/x leaves only the root, which is no bundle.
  if (bundle.empty() || bundle == bundle.root_path()) return std::nullopt;
  return bundle;
}

std::optional<std::string> main_bundle_identifier() {
  // Never freed, so it stays valid during static destruction; a failed lookup is cached too.
  static const auto& id = *new std::optional<std::string>([]() -> std::optional<std::string> {
    auto exe = current_executable();
    if (!exe) return std::nullopt;
    auto bundle = bundle_of_executable(*exe);
    if (!bundle) return std::nullopt;
    auto value = plist_value((*bundle / "Contents" / "Info.plist").string(), "CFBundleIdentifier");
    if (!value) return std::nullopt;
    return *value;
  }());
  return id;
}

}  // namespace port
