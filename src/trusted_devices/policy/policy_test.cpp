/*
 * Checks how option values and a stored password become an authentication scope, an expiration
 * period and a changed-or-unchanged answer, first through functions that take their input as
 * arguments, then through read_authentication_scope over a config store. The store tests make one
 * side differ from the other and expect an error rather than a choice between the two. Error
 * sentences are compared word for word, so rewording one in the policy code fails a test here.
 */
#include "src/trusted_devices/policy/policy.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"

namespace libvantorel::trusted_devices {
namespace {

namespace config = qmz_common::config;

class Scope : public config::testing::ConfigStoreTest {};

TEST_F(Scope, DigestOfTheScopeText) {
  const AuthScope s = compute_authentication_scope(PasswordRecord{}, OptionView{}, false);
  EXPECT_FALSE(s.password_hash);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.expiration_days, 90u);
  Bytes32 want{};
  // The scope is the SHA-256 of exactly this compact JSON, so an added space or another member
  // order would give another digest. The 90-day period is not part of the text.
  const std::string text = R"([null,"","",true])";
  crypto_hash_sha256(want.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EXPECT_EQ(s.scope, want);

  const AuthScope off = compute_authentication_scope(
      PasswordRecord{}, OptionView{{"enable-trusted-devices", "N"}, {"2fa", "secret"}}, false);
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.two_factor, "secret");
  EXPECT_NE(off.scope, s.scope);
  // The match is case-sensitive: "N" above switches the feature off, "n" leaves it on.
  EXPECT_TRUE(compute_authentication_scope(PasswordRecord{}, OptionView{{"enable-trusted-devices", "n"}},
                                           false)
                  .enabled);
}

// Values are matched as text, not parsed: "7" gives 7, while "07", " 7" and "365" fall back to 90,
// as do the empty and the absent value.
TEST(ExpirationDays, Table) {
  struct {
    std::optional<std::string> value;
    std::uint32_t days;
  } cases[] = {{std::nullopt, 90}, {"", 90}, {"0", 0}, {"1", 1}, {"7", 7}, {"30", 30},
               {"90", 90}, {"07", 90}, {" 7", 90}, {"365", 90}};
  for (const auto& c : cases) {
    OptionView v;
    if (c.value) v["trusted-device-expiration-days"] = *c.value;
    EXPECT_EQ(trusted_device_expiration_days(v), c.days) << c.value.value_or("<absent>");
  }
}

TEST(OptionsChanged, PresenceAndValue) {
  EXPECT_FALSE(trusted_device_options_changed({}, {}));
  // An empty value still counts as present, so it differs from an absent key.
  EXPECT_TRUE(trusted_device_options_changed({{"2fa", ""}}, {}));
  EXPECT_TRUE(trusted_device_options_changed({{"enable-trusted-devices", "Y"}},
                                             {{"enable-trusted-devices", "N"}}));
  EXPECT_FALSE(trusted_device_options_changed({{"other", "1"}}, {{"other", "2"}}));
}

TEST_F(Scope, MemoryAndFilesAgreeThenDisagree) {
  // No files, nothing stored: the two sides meet on the defaults alone.
  auto same = read_authentication_scope();
  ASSERT_TRUE(same) << same.error().message();

  // A password set through the store: the file holds it sealed; still the same digest.
  ASSERT_TRUE(config::set_permanent_password("s3cret"));
  auto with_password = read_authentication_scope();
  ASSERT_TRUE(with_password) << with_password.error().message();
  EXPECT_TRUE(with_password->password_hash.has_value());

  // Somebody else changes "2fa" in the Config2 file.
  ASSERT_TRUE(config::set_option("2fa", "on"));
  const auto path = config::config_file_path("2");
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto pos = text.find("2fa = \"on\"");
  ASSERT_NE(pos, std::string::npos) << text;
  text.replace(pos, 10, "2fa = \"no\"");
  // The temporary stream is flushed and closed at the end of this statement, before the read
  // below.
  std::ofstream(path) << text;
  auto split = read_authentication_scope();
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(),
            "Trusted-device authentication settings are out of sync; reconnect after configuration sync");
}

TEST_F(Scope, ExpirationPeriodIsComparedBesideTheDigest) {
  ASSERT_TRUE(config::set_option("trusted-device-expiration-days", "30"));
  // The digest is the same on both sides here; 30 against 90 days is the sole difference.
  config::CONFIG2().write([](auto& c) { c.options["trusted-device-expiration-days"] = "90"; });
  auto r = read_authentication_scope();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("out of sync"), std::string::npos);
}

TEST_F(Scope, UnreadableFiles) {
  const auto path = config::config_file_path("2");
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "not = = toml";
  auto bad = read_authentication_scope();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Read trusted-device authentication settings");
  // Valid TOML this time, but a number where a string is wanted; it ends in the same message as
  // the syntax error.
  std::ofstream(path, std::ios::trunc) << "[options]\n\"2fa\" = 5\n";
  EXPECT_EQ(read_authentication_scope().error().message(), "Read trusted-device authentication settings");
  std::filesystem::remove(path);
  // A directory at the file's path makes opening fail, which has its own message.
  std::filesystem::create_directory(path);
  EXPECT_EQ(read_authentication_scope().error().message(), "Open trusted-device authentication settings");
}

}  // namespace
}  // namespace libvantorel::trusted_devices
