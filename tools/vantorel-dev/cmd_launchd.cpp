// The launchd integration and the update installer's bundle checks, for black-box
// checks from a shell. Each command first applies its own bundle's custom-client
// file, as the product's programs do; warnings go to standard error.
//   plist-value BUNDLE KEY     the key's value in BUNDLE/Contents/Info.plist
//   staged-version PLIST       the list's CFBundleShortVersionString
//   bundle-tree PATH           "ok" when the staged bundle passes the walk
//   dmg-attach IMAGE           attaches the image, prints its mount point
//   dmg-detach M               detaches and removes the mount point and its directory
//                              (status 1 when the detach failed)
//   copy-plist SRC DST         "ok" when the installed list was copied
//   app-name-fix [--bundle-id ID] < TEXT   the text rewritten for the application
//   resource NAME              an embedded resource's bytes
//   console-field FLAG         the owner field of the console's listing
// Errors go to standard error with exit status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "src/platform/macos/launchd_plists.h"
#include "src/platform/macos/platform.h"
#include "src/platform/macos/resources.h"
#include "src/platform/macos/update_bundle.h"
#include "src/platform/macos/verified_dmg/verified_dmg.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

namespace macos = libvantorel::platform::macos;

template <class T>
int report(const qmz_common::Result<T>& result, auto&& print) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  print();
  return 0;
}

int ok(const qmz_common::Result<>& result) {
  return report(result, [] { std::puts("ok"); });
}

int value(const qmz_common::Result<std::string>& result) {
  return report(result, [&] { std::printf("%s\n", result->c_str()); });
}

int plist_value(Args args) {
  if (args.size() != 2) return usage_error("plist-value BUNDLE KEY");
  return value(macos::read_bundle_plist_value(std::string(args[0]), std::string(args[1])));
}

int staged_version(Args args) {
  if (args.size() != 1) return usage_error("staged-version PLIST");
  return value(macos::read_staged_bundle_version(std::string(args[0])));
}

int bundle_tree(Args args) {
  if (args.size() != 1) return usage_error("bundle-tree PATH");
  return ok(macos::check_bundle_tree(std::string(args[0])));
}

int dmg_attach(Args args) {
  if (args.size() != 1) return usage_error("dmg-attach IMAGE");
  return value(macos::mount_dmg(std::string(args[0])));
}

int dmg_detach(Args args) {
  if (args.size() != 1) return usage_error("dmg-detach M");
  // The failure's warn line is on standard error already.
  return macos::detach_dmg(std::string(args[0])) ? 0 : 1;
}

int copy_plist(Args args) {
  if (args.size() != 2) return usage_error("copy-plist SRC DST");
  return ok(macos::copy_plist_file(std::string(args[0]), std::string(args[1])));
}

int app_name_fix(Args args) {
  constexpr std::string_view usage = "app-name-fix [--bundle-id ID] < TEXT";
  if (!(args.empty() || (args.size() == 2 && args[0] == "--bundle-id"))) return usage_error(usage);
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::string fixed = args.empty() ? macos::correct_app_name(text)
                                         : macos::correct_app_name(text, std::string(args[1]));
  std::fwrite(fixed.data(), 1, fixed.size(), stdout);
  return 0;
}

int resource(Args args) {
  if (args.size() != 1) return usage_error("resource NAME");
  auto contents = macos::embedded_resource(args[0]);
  if (!contents) {
    std::fputs("no such resource\n", stderr);
    return 1;
  }
  std::fwrite(contents->data(), 1, contents->size(), stdout);
  return 0;
}

int console_field(Args args) {
  if (args.size() != 1) return usage_error("console-field FLAG");
  std::printf("%s\n", macos::console_user_field(args[0]).c_str());
  return 0;
}

constexpr Start kWarnings{.log_levels = "warn"};

const Register plist_value_cmd{"plist-value", "plist-value BUNDLE KEY", plist_value, kWarnings};
const Register staged_version_cmd{"staged-version", "staged-version PLIST", staged_version, kWarnings};
const Register bundle_tree_cmd{"bundle-tree", "bundle-tree PATH", bundle_tree, kWarnings};
const Register dmg_attach_cmd{"dmg-attach", "dmg-attach IMAGE", dmg_attach, kWarnings};
const Register dmg_detach_cmd{"dmg-detach", "dmg-detach M", dmg_detach, kWarnings};
const Register copy_plist_cmd{"copy-plist", "copy-plist SRC DST", copy_plist, kWarnings};
const Register app_name_fix_cmd{"app-name-fix", "app-name-fix [--bundle-id ID] < TEXT", app_name_fix, kWarnings};
const Register resource_cmd{"resource", "resource NAME", resource, kWarnings};
const Register console_field_cmd{"console-field", "console-field FLAG", console_field, kWarnings};

}  // namespace

}  // namespace vantorel_dev
