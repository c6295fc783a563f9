// The custom-client file "custom.txt" in "../Resources" beside the executable: base64
// of an Ed25519-signed JSON object that renames the product ("app-name"), fills the
// default and forced option layers and the local, display and built-in maps
// ("default-settings", "override-settings"), and adds fixed settings (other string
// members). Applied once at start-up, before anything reads the name or an option.
// Every failure is logged (target "libvantorel::common") and leaves everything as the
// edition rule set it; nothing is half-applied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace libvantorel::common {

// Finds, reads and applies the file of the running executable.
void load_custom_client_config();
// Reads and applies one file; nothing happens when there is no file.
void apply_custom_client_file(const std::filesystem::path& path,
                              std::optional<std::string_view> public_key_b64 = std::nullopt);
// The file's place for an executable path.
std::optional<std::filesystem::path> custom_client_path(const std::filesystem::path& exe);
// Applies a trimmed file text, verified with the built-in key or with `public_key_b64`.
void apply_custom_client_config(std::string_view text,
                                std::optional<std::string_view> public_key_b64 = std::nullopt);
// Removes Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

}  // namespace libvantorel::common
