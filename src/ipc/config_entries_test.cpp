/*
 * Sends Config messages through the message handler and checks three things: the replies, the
 * stored configuration and the log lines. The fixture's read and write helpers build the message,
 * so the tests also cover the way from the handler to the entry code. Application name, options
 * and settings are changed directly where a case depends on them.
 */
#include "src/ipc/config_entries.h"

#include "libs/qmz_common/src/config/app_name.h"
#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/password.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/temporary_password.h"
#include "src/ipc/handler_test_support.h"
#include "src/server/restart_options.h"

namespace libvantorel::ipc {
namespace {

namespace config = qmz_common::config;

// An odd byte count leaves a last group of two digits. With 32 bytes the length is 64 digits plus
// 15 spaces, 79. The fifth byte shares its group with the next one ("5eff"), which is why the
// prefix checked below stops in mid-group.
TEST(HexString, GroupsOfFourDigits) {
  EXPECT_EQ(hex_string({}), "");
  EXPECT_EQ(hex_string(std::vector<std::uint8_t>{0x0a}), "0a");
  EXPECT_EQ(hex_string(std::vector<std::uint8_t>{0xab, 0xcd}), "abcd");
  EXPECT_EQ(hex_string(std::vector<std::uint8_t>{0xab, 0xcd, 0xef}), "abcd ef");
  std::vector<std::uint8_t> key(32, 0xff);
  key[0] = 0x1a, key[1] = 0x2b, key[2] = 0x3c, key[3] = 0x4d, key[4] = 0x5e;
  const std::string text = hex_string(key);
  EXPECT_EQ(text.size(), 79u);
  EXPECT_TRUE(text.starts_with("1a2b 3c4d 5e")) << text;
  EXPECT_TRUE(text.ends_with(" ffff")) << text;
}

// Reads expect a Config answer that repeats the name; writes return whatever replies came, so an
// empty vector means that the write was not answered.
class ConfigEntries : public testing::HandlerTest {
 protected:
  // The answer of a read.
  std::optional<std::string> read(const std::string& name) {
    auto reply = answer(Data::make<"Config">(name, std::nullopt));
    const auto* entry = reply.get_if<"Config">();
    // An answer of another kind is recorded as a failure with its JSON, and the test goes on with
    // no value instead of following a null pointer.
    if (!entry) {
      ADD_FAILURE() << json(reply);
      return std::nullopt;
    }
    EXPECT_EQ(entry->first, name);
    return entry->second;
  }
  std::vector<Data> write(const std::string& name, const std::string& value) {
    return handle(Data::make<"Config">(name, value));
  }
};

// The id and the salt are read twice because a read must not produce a new value each time; the id
// must also be the one kept in the configuration.
TEST_F(ConfigEntries, ReadsOfIdentityAndServers) {
  const auto id = read("id");
  ASSERT_TRUE(id && !id->empty());
  EXPECT_EQ(read("id"), id);
  EXPECT_EQ(config::get_config().id, *id);

  const auto salt = read("salt");
  EXPECT_EQ(salt->size(), 32u);
  EXPECT_EQ(read("salt"), salt);

  put(config::OVERWRITE_SETTINGS, "custom-rendezvous-server", "rs.example");
  // The server in use is shown with its port, while the list after the comma keeps the configured
  // spelling.
  EXPECT_EQ(read("rendezvous_server"), "rs.example:21116,rs.example");
  EXPECT_EQ(read("rendezvous_servers"), "rs.example");

  ASSERT_TRUE(config::set_unlock_pin("1234"));
  EXPECT_EQ(read("unlock-pin"), "1234");
  EXPECT_EQ(read("temporary-password"), config::get_temporary_password());
}

// The password is set first, so its missing value comes from the entry being unreadable and not
// from there being no password. "ID" and "Salt" differ from readable names in letter case alone,
// and "voice-call-input" is empty here because no device was chosen.
TEST_F(ConfigEntries, UnreadableNames) {
  ASSERT_TRUE(config::set_permanent_password("secret"));
  for (const char* name : {"permanent-password", "ID", "Salt", "q8-bootstrap-sign:", "q8-bootstrap-sign:id",
                           "voice-call-input", "no-such-entry", ""})
    EXPECT_EQ(read(name), std::nullopt) << name;
}

// The key pair can be had either way; only the confirmation flag decides whether it is shown. The
// length of 79 corresponds to a 32-byte public key.
TEST_F(ConfigEntries, FingerprintOnlyOnceTheKeyIsConfirmed) {
  EXPECT_EQ(read("fingerprint"), std::nullopt);
  config::set_key_confirmed(true);
  EXPECT_EQ(read("fingerprint"), hex_string(config::get_key_pair().public_key));
  EXPECT_EQ(read("fingerprint")->size(), 79u);
}

// Under "Vantorel" the entry has no value, while any answer under "Acme" shows that the name alone
// makes the client a custom one. It turns "true" after the three options below are set.
TEST_F(ConfigEntries, HideCmIsAnsweredUnderACustomName) {
  config::APP_NAME().set("Vantorel");
  EXPECT_EQ(read("hide_cm"), std::nullopt);
  config::APP_NAME().set("Acme");
  EXPECT_EQ(read("hide_cm"), "false");
  for (const auto& [k, v] : {std::pair{"approve-mode", "password"},
                             {"verification-method", "use-permanent-password"}, {"allow-hide-cm", "Y"}})
    ASSERT_TRUE(config::set_option(k, v));
  EXPECT_EQ(read("hide_cm"), "true");
}

// A preset password counts as set. Once a password has been written, the preset flag drops to "N"
// although the hard setting is still there, so the order of the steps matters.
TEST_F(ConfigEntries, PermanentPasswordFlagsAndStorage) {
  EXPECT_EQ(read("permanent-password-set"), "N");
  EXPECT_EQ(read("permanent-password-is-preset"), "N");
  put(config::HARD_SETTINGS, "password", "preset");
  EXPECT_EQ(read("permanent-password-set"), "Y");
  EXPECT_EQ(read("permanent-password-is-preset"), "Y");

  EXPECT_EQ(json(answer(Data::make<"Config">("permanent-password", std::string("secret")))),
            R"({"t":"Config","c":["permanent-password","Y"]})");
  EXPECT_EQ(sink_->count("INFO libvantorel::ipc permanent-password updated"), 1u);
  EXPECT_EQ(read("permanent-password-is-preset"), "N");
  const auto [storage, salt] = config::get_permanent_password_storage_and_salt();
  EXPECT_EQ(read("permanent-password-storage-and-salt"), storage + "\n" + salt);
}

// The peer still gets an answer, "N", and exactly one warning explains it. Nothing is stored and
// no "updated" line appears.
TEST_F(ConfigEntries, PermanentPasswordChangeDisabled) {
  put(config::BUILTIN_SETTINGS, "disable-change-permanent-password", "Y");
  EXPECT_EQ(json(answer(Data::make<"Config">("permanent-password", std::string("secret")))),
            R"({"t":"Config","c":["permanent-password","N"]})");
  EXPECT_EQ(sink_->count("WARN libvantorel::ipc Changing permanent password is disabled"), 1u);
  EXPECT_EQ(sink_->count("updated"), 0u);
  EXPECT_EQ(config::get_permanent_password_storage_and_salt().first, "");
}

// Each of these writes must take effect and leave one info line without any reply.
TEST_F(ConfigEntries, WritesThatAreNotAnswered) {
  (void)config::get_id();
  // Set beforehand so that the flag tells the two id writes apart: the ignored empty one leaves it
  // on, the accepted one clears it.
  config::set_key_confirmed(true);
  EXPECT_TRUE(write("id", "").empty());
  EXPECT_EQ(sink_->count("WARN libvantorel::ipc Ignoring empty id write over IPC"), 1u);
  EXPECT_TRUE(config::get_key_confirmed());

  EXPECT_TRUE(write("id", "123456789").empty());
  EXPECT_EQ(config::get_config().id, "123456789");
  EXPECT_FALSE(config::get_key_confirmed());

  EXPECT_TRUE(write("unlock-pin", "9876").empty());
  EXPECT_EQ(config::get_unlock_pin(), "9876");

  const std::string before = config::get_temporary_password();
  // Sends the current password back on purpose: if the value were merely stored, nothing would
  // change, so the difference below proves that a new one was made.
  EXPECT_TRUE(write("temporary-password", before).empty());
  EXPECT_NE(config::get_temporary_password(), before);

  EXPECT_TRUE(write("voice-call-input", "mic").empty());
  EXPECT_EQ(read("voice-call-input"), "mic");
  EXPECT_EQ(server::voice_call_input_device(), "mic");

  const std::string salt = config::get_salt();
  // Accepted because no permanent password is stored in this test; with one, the same write is
  // refused, as a later test shows.
  EXPECT_TRUE(write("salt", "another salt").empty());
  EXPECT_EQ(config::get_salt(), "another salt");

  // The count of one for "id" also shows that the ignored empty write was not reported as an
  // update.
  for (const char* name : {"id", "unlock-pin", "temporary-password", "voice-call-input", "salt"})
    EXPECT_EQ(sink_->count(fmt::format("INFO libvantorel::ipc {} updated", name)), 1u) << name;

  // Entries that are only readable, and unknown names, change nothing, silently.
  clear_log();
  // Taken after the accepted writes, so the comparison below covers only the loop that follows.
  const auto record = config::get_config();
  for (const char* name : {"hide_cm", "fingerprint", "rendezvous_server", "permanent-password-set",
                           "permanent-password-storage-and-salt", "q8-bootstrap-sign:x", "Salt", "other"})
    EXPECT_TRUE(write(name, "x").empty()) << name;
  EXPECT_EQ(config::get_config(), record);
  // Matches the log target and not a message, so a warning would fail the check as well as an info
  // line.
  EXPECT_EQ(sink_->count("libvantorel::ipc"), 0u);
}

// The one case in which a salt write is answered: the change fails, the error goes to the peer and
// the info line stays away.
TEST_F(ConfigEntries, ARefusedSaltIsASecurityError) {
  ASSERT_TRUE(config::set_permanent_password("secret"));  // hash storage depends on the salt
  auto replies = write("salt", "another salt");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].is<"SecurityConfigError">()) << json(replies[0]);
  EXPECT_EQ(sink_->count("salt updated"), 0u);
}

// The second write is answered "Y" and logged like the first, hence two info lines, yet the stored
// option remains "first".
TEST_F(ConfigEntries, SeedPasswordParametersKeepTheFirstValue) {
  for (const char* value : {"first", "second"})
    EXPECT_EQ(json(answer(Data::make<"Config">("q8-seed-password-parameters", std::string(value)))),
              R"({"t":"Config","c":["q8-seed-password-parameters","Y"]})");
  EXPECT_EQ(config::get_option("q8-service-password"), "first");
  EXPECT_EQ(sink_->count("INFO libvantorel::ipc q8-seed-password-parameters updated"), 2u);
}

}  // namespace
}  // namespace libvantorel::ipc
