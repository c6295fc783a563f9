/*
 * Checks the role predicates on a table of first arguments, and the custom-client test under
 * several application names.
 */
#include "src/common/process_role.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/app_name.h"

namespace libvantorel::common {
namespace {

TEST(ProcessRole, FirstArgumentDecidesTheRole) {
  struct Case {
    std::optional<std::string_view> first;
    bool main, server;
  };
  // The edges are "-" against "--", the shortest text that is not main, and "--server2", which
  // shows that the server test compares the whole argument.
  const Case cases[] = {
      {std::nullopt, true, false}, {"", true, false},        {"-", true, false},
      {"--", false, false},        {"-x", true, false},      {"serve", true, false},
      {"--cm", false, false},      {"--server", false, true}, {"--server2", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.value_or("(none)"));
    EXPECT_EQ(is_main_process_argument(c.first), c.main);
    EXPECT_EQ(is_server_process_argument(c.first), c.server);
  }
}

TEST(ProcessRole, CustomClientIsAnyNameButTheStockOne) {
  // The name is shared by the whole process, so it is put back at the end; EXPECT in the loop does
  // not leave the test early.
  const auto saved = qmz_common::config::app_name();
  for (const auto& [name, custom] : std::vector<std::pair<std::string, bool>>{
           {"Vantorel", false}, {"vantorel", true}, {"", true}, {"q8Molk", true}}) {
    qmz_common::config::APP_NAME().set(name);
    EXPECT_EQ(is_custom_client(), custom) << name;
  }
  qmz_common::config::APP_NAME().set(saved);
}

}  // namespace
}  // namespace libvantorel::common
