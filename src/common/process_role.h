// Which role this process plays, read from its first command-line argument, and
// whether the build runs under a custom application name. The two role flags are
// computed once, at first use; a program path or first argument that is not UTF-8
// is fatal then.
#pragma once

#include <optional>
#include <string_view>

namespace libvantorel::common {

// The product's main process: no first argument, or one that is shorter than two
// bytes or does not begin with "--".
bool IS_MAIN_PROCESS();
// Started with "--server" as the first argument.
bool IS_SERVER_PROCESS();

// The tests of the two flags on a first argument (none when there is none).
bool is_main_process_argument(std::optional<std::string_view> first) noexcept;
bool is_server_process_argument(std::optional<std::string_view> first) noexcept;

// The application name is empty or not exactly "Vantorel".
bool is_custom_client();

}  // namespace libvantorel::common
