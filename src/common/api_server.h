// Where the product's API server is, from the options "api-server" and
// "custom-rendezvous-server", the edition and the built-in settings.
// Needs: APP_NAME, BUILTIN_SETTINGS, RENDEZVOUS_SERVER_FALLBACK, the built-in API
// address. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace libvantorel::common {

inline constexpr int API_PORT = 21114;

// The API base URL; empty: there is no API server.
std::string api_server_url(std::string_view api, std::string_view custom);

// The text itself, or the rendezvous fall-back server when it is empty.
std::string string_or_default_server(std::string_view text);

// The key's value in BUILTIN_SETTINGS, "" when absent.
std::string get_builtin_option(std::string_view key);

}  // namespace libvantorel::common
