#include "libs/qmz_common/src/config/paths.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "libs/port/process/process.h"
#include "libs/port/users/users.h"
#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common::config {

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  return port::home_directory_of(port::real_uid());
}

std::string join_path(std::string_view path, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out(path);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

namespace {

// The directory as text from its inputs. A path is made once from the final text:
// making one splits it into components, which the readers of the configuration files
// would otherwise pay for twice on every read.
std::string config_dir_text(std::string_view home, std::string_view org_name, std::string_view app,
                            std::string_view name) {
  std::string bundle = replace_all(std::string(org_name), " ", "-");
  const std::string app_word = replace_all(std::string(app), " ", "-");
  if (!app_word.empty()) {
    if (!bundle.empty()) bundle.push_back('.');
    bundle += app_word;
  }
  std::string dir = join_path(join_path(home, "Library/Application Support"), bundle);
  if (is_valid_utf8(dir)) dir = replace_all(std::move(dir), "Application Support", "Preferences");
  return join_path(dir, name);
}

// The same from the process state; "" without a home directory.
std::string config_dir_text(std::string_view name) {
  const std::string org = ORG().get();
  // The name is read under its lock for the whole computation.
  return APP_NAME().read([&](const std::string& app) {
    auto home = home_dir();
    if (!home) return std::string();
    return config_dir_text(*home, org, app, name);
  });
}

// The text with ".toml" appended, unless it names a directory ("", ending in '/', or
// ending in the component "..").
std::string toml_text(std::string s) {
  if (s.empty() || s.ends_with('/') || s == ".." || s.ends_with("/..")) return s;
  s += ".toml";
  return s;
}

// A configuration file's path with the inputs it was made from. Every read and save of
// a file asks for its path, while HOME, the organisation and the application name
// change only in tests: comparing them costs less than making the path again.
struct MadeFilePath {
  std::string suffix, home, org, app;
  std::filesystem::path path;
};

}  // namespace

std::filesystem::path config_dir(std::string_view name) {
  return std::filesystem::path(config_dir_text(name));
}

std::filesystem::path with_toml_extension(const std::filesystem::path& path) {
  return std::filesystem::path(toml_text(path.native()));
}

std::filesystem::path config_file_path(std::string_view suffix) {
  // One entry per file of this thread: no lock, and a worker keeps its own.
  thread_local std::vector<MadeFilePath> made;
  const auto home = home_dir();
  if (!home) return {};
  auto entry = std::ranges::find(made, suffix, &MadeFilePath::suffix);
  if (entry != made.end() && entry->home == *home &&
      ORG().read([&](const std::string& org) noexcept { return org == entry->org; }) &&
      APP_NAME().read([&](const std::string& app) noexcept { return app == entry->app; }))
    return entry->path;
  MadeFilePath fresh{std::string(suffix), *home, ORG().get(), app_name(), {}};
  fresh.path = toml_text(config_dir_text(fresh.home, fresh.org, fresh.app, fresh.app + fresh.suffix));
  if (entry != made.end()) *entry = std::move(fresh);
  else entry = made.insert(made.end(), std::move(fresh));
  return entry->path;
}

std::filesystem::path log_path() {
  auto home = home_dir();
  if (!home) return {};
  return join_path(*home, "Library/Logs/" + app_name());
}

bool is_service_scoped_postfix(std::string_view postfix) noexcept {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

std::string ipc_dir_for_uid(uid_t uid, std::string_view postfix) {
  const std::string app = app_name();
  if (is_service_scoped_postfix(postfix)) return fmt::format("/tmp/{}-service", app);
  return fmt::format("/tmp/{}-{}", app, uid);
}

std::string ipc_path(std::string_view postfix) {
  return join_path(ipc_dir_for_uid(port::effective_uid(), postfix), fmt::format("ipc{}", postfix));
}

}  // namespace qmz_common::config
