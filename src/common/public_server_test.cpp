/*
 * Checks the host rule with the domain the build was configured with, so the test does not depend
 * on its value.
 */
#include "src/common/public_server.h"

#include <gtest/gtest.h>

#include "build_settings.h"

namespace libvantorel::common {
namespace {

TEST(IsPublicServer, PublicDomainAndCustomHosts) {
  const std::string domain = build_settings::kPublicRendezvousDomain;
  EXPECT_TRUE(is_public_server("rs." + domain));
  EXPECT_TRUE(is_public_server("http://" + domain + ":21116"));
  EXPECT_FALSE(is_public_server("rs.custom.example:21116"));
  // Text that is no URL counts as custom and raises no error.
  EXPECT_FALSE(is_public_server("not a url"));
}

}  // namespace
}  // namespace libvantorel::common
