// Where the configuration files, the logs and the IPC sockets live. The builders only
// compute paths; they create nothing. Without a home directory the configuration and
// log paths are empty.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qmz_common::config {

// HOME when set and not empty, else the real user's home from the user database.
std::optional<std::string> home_dir();

// Joins a name onto a path: a name beginning with "/" replaces the path; otherwise
// one "/" goes between them unless the path is empty or already ends with "/".
std::string join_path(std::string_view path, std::string_view name);

// {home}/Library/Preferences/{ORG}.{APP_NAME with spaces as "-"}/{name}
std::filesystem::path config_dir(std::string_view name);
// config_dir(APP_NAME + suffix) + ".toml": "" Config, "2" Config2, "_local", "_hwcodec".
std::filesystem::path config_file_path(std::string_view suffix);
std::filesystem::path with_toml_extension(const std::filesystem::path& path);
// {home}/Library/Logs/{APP_NAME}
std::filesystem::path log_path();

// "_service" and every postfix beginning with "_uinput_".
bool is_service_scoped_postfix(std::string_view postfix) noexcept;
// "/tmp/{APP_NAME}-service" for service-scoped postfixes, else "/tmp/{APP_NAME}-{uid}".
std::string ipc_dir_for_uid(uid_t uid, std::string_view postfix);
// The socket of a postfix for the effective user: {dir}/ipc{postfix}.
std::string ipc_path(std::string_view postfix);

}  // namespace qmz_common::config
