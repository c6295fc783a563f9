/*
 * Vets a staged bundle tree, reads text values from property lists and copies installed ones.
 * check_bundle_tree looks at one path and hands a directory to check_directory, which calls it
 * again for the entries, and a link to check_link. The framework root travels down with the
 * recursion and decides which links may pass. The first error ends the walk and goes back up
 * unchanged. Both plist readers go through read_value and differ only in path, key and error
 * texts.
 */
#include "src/platform/macos/update_bundle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "libs/port/file_copy/file_copy.h"
#include "libs/port/plist/plist.h"
#include "libs/qmz_common/src/helpers/utf8.h"
#include "src/common/custom_client.h"

namespace libvantorel::platform::macos {

namespace {

namespace fs = std::filesystem;
using qmz_common::Error;
using qmz_common::ErrorKind;
using qmz_common::fail;
using qmz_common::Result;

// Uses lstat, so a link is reported as a link. With stat it would look like its target and the
// link rules would never run.
Result<struct stat> look_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::from_errno(errno, path.string()));
  return st;
}

// canonical needs an existing path, so a dangling link ends as an error here.
Result<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value(), path.string()));
  return resolved;
}

// Component by component: the root itself counts as inside.
bool lies_inside(const fs::path& inner, const fs::path& root) {
  // Whole components are compared because a plain string prefix would take "X.framework-extra" for
  // a path inside "X.framework".
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i)
    if (i == inner.end() || *i != *r) return false;
  return true;
}

Result<> check_link(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root) return fail(fmt::format("[root-update] symlink outside framework: {}", path.string()));
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value(), path.string()));
  // A relative target counts from the directory holding the link, not from the working directory:
  // "Versions/Current" pointing to "A" becomes "Versions/A".
  if (target.empty() || !target.string().starts_with("/")) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path("/");
    target = parent / target;
  }
  auto resolved = resolved_path(target);
  if (!resolved) return std::unexpected(resolved.error());
  // The root is resolved as well. If a parent directory is itself a link, a resolved target would
  // never match an unresolved root.
  auto resolved_root = resolved_path(*root);
  if (!resolved_root) return std::unexpected(resolved_root.error());
  if (!lies_inside(*resolved, *resolved_root))
    return fail(fmt::format("[root-update] symlink in update bundle: {}", path.string()));
  return {};
}

Result<> check_directory(const fs::path& path, const std::optional<fs::path>& root) {
  // The handle closes on every return. It stays open during the recursion, so the walk holds one
  // open directory per level of depth.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(Error::from_errno(errno, path.string()));
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so an
    // old value from the recursion would otherwise pass for a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(Error::from_errno(errno, path.string()));
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = path / entry->d_name;
    // A fresh copy for each entry: a framework becomes the root for its own subtree and not for
    // the siblings read after it.
    std::optional<fs::path> child_root = root;
    if (qmz_common::is_valid_utf8(name) && name.ends_with(".framework")) {
      auto st = look_at(child);
      if (!st) return std::unexpected(st.error());
      // Only a real directory becomes a root. A link named "Y.framework" keeps the outer root and
      // is judged like other links.
      if (S_ISDIR(st->st_mode)) child_root = child;
    }
    if (auto checked = check_bundle_tree(child, child_root); !checked) return checked;
  }
}

// The texts of one reader: the error's text follows the first two after ": ".
struct ReaderTexts {
  std::string failed, not_utf8, empty;
};

Result<std::string> read_value(const std::string& plist, const std::string& key, const ReaderTexts& texts) {
  auto value = port::plist_value(plist, key);
  if (!value) return fail(texts.failed + ": " + value.error().message());
  // The encoding is checked before trimming, which works on text. A value of nothing but
  // whitespace trims to nothing and counts as empty.
  if (!qmz_common::is_valid_utf8(*value))
    return fail(ErrorKind::InvalidData, texts.not_utf8 + ": invalid utf-8 sequence");
  const auto trimmed = common::trim_unicode_whitespace(*value);
  if (trimmed.empty()) return fail(texts.empty);
  return std::string(trimmed);
}

}  // namespace

Result<> check_bundle_tree(const fs::path& path, const std::optional<fs::path>& framework_root) {
  auto st = look_at(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISREG(st->st_mode)) return {};
  if (S_ISDIR(st->st_mode)) return check_directory(path, framework_root);
  if (S_ISLNK(st->st_mode)) return check_link(path, framework_root);
  return fail(fmt::format("[root-update] unsupported file in update bundle: {}", path.string()));
}

Result<std::string> read_bundle_plist_value(const std::string& bundle, const std::string& key) {
  return read_value(bundle + "/Contents/Info.plist", key,
                    {"[root-update] failed to read bundle plist value " + key,
                     "[root-update] bundle plist value " + key + " is not UTF-8",
                     fmt::format("[root-update] bundle plist value {} is empty", key)});
}

Result<std::string> read_staged_bundle_version(const std::string& plist_path) {
  return read_value(plist_path, "CFBundleShortVersionString",
                    {"[root-update] failed to read staged bundle version",
                     "[root-update] staged bundle version is not UTF-8",
                     "[root-update] staged bundle version is empty"});
}

Result<> copy_plist_file(const std::string& source, const std::string& destination) {
  struct stat st {};
  // lstat again, so a link is refused below instead of having its target copied. ENOENT gets its
  // own kind, which lets a caller tell a missing list from other failures.
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return fail(ErrorKind::NotFound, fmt::format("[root-update] required installed plist is missing: {}", source));
    return std::unexpected(Error::from_errno(errno, source));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("[root-update] plist is not a regular file: {}", source));
  return port::copy_file_with_metadata(source, destination);
}

}  // namespace libvantorel::platform::macos
