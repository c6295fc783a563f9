/*
 * Checks where the device's key pair comes from and where it ends up: the cache, the Config file,
 * or a fresh pair that a background thread stores. The tests prepare the file or the cache, call
 * get_key_pair, then compare the returned pair, the file and the log lines caught by sink_.
 * Because a generated pair is stored on another thread, the file is then polled with eventually
 * rather than read once.
 */
#include "libs/qmz_common/src/config/key_pair.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/test_support.h"

namespace qmz_common::config {
namespace {

KeyPair fresh_pair() {
  KeyPair p{std::vector<std::uint8_t>(64), std::vector<std::uint8_t>(32)};
  crypto_sign_keypair(p.public_key.data(), p.secret_key.data());
  return p;
}

// Gives a TOML array of decimal numbers, so bytes 1 and 255 become "[1, 255]" and an empty vector
// "[]".
std::string toml_bytes(const std::vector<std::uint8_t>& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  return s + "]";
}

class DeviceKeyPair : public testing::TempHome {
 protected:
  void write_pair(const KeyPair& p) {
    write_config("key_pair = [" + toml_bytes(p.secret_key) + ", " + toml_bytes(p.public_key) + "]\n");
  }
  bool file_has(const KeyPair& p) { return load_config().key_pair == p; }
};

TEST_F(DeviceKeyPair, AStoredPairIsUsedAsItIs) {
  const KeyPair stored = fresh_pair();
  write_pair(stored);
  const std::string before = read_config();
  EXPECT_EQ(get_key_pair(), stored);
  // The second call must give the same pair; the file text compared below shows that reading a
  // usable pair writes nothing back.
  EXPECT_EQ(get_key_pair(), stored);
  EXPECT_EQ(sink_->count("Generated new keypair"), 0u);
  EXPECT_EQ(read_config(), before);
}

TEST_F(DeviceKeyPair, OnePairIsGeneratedAndStoredOnce) {
  const KeyPair first = get_key_pair();
  EXPECT_EQ(get_key_pair(), first);
  EXPECT_TRUE(is_usable_key_pair(first));
  EXPECT_EQ(sink_->count("INFO qmz_common::config Generated new keypair for id: "), 1u);
  ASSERT_TRUE(eventually([&] { return file_has(first); }));
  EXPECT_EQ(get_config().key_pair, first);
}

// The id in the record comes from the file: a line feed in it stays inside the record.
TEST_F(DeviceKeyPair, TheIdInTheGenerationRecordIsEscaped) {
  write_config("id = \"1\\nERROR forged\"\n");
  const KeyPair pair = get_key_pair();
  EXPECT_EQ(sink_->count("INFO qmz_common::config Generated new keypair for id: 1\\u{a}ERROR forged"),
            1u);
  for (const auto& line : sink_->lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  ASSERT_TRUE(eventually([&] { return file_has(pair); }));
}

TEST_F(DeviceKeyPair, APairThatDoesNotHoldTogetherCountsAsAbsent) {
  const KeyPair good = fresh_pair();
  const KeyPair other = fresh_pair();
  // The first four cases break a length. The fifth has good lengths but halves from two pairs. In
  // the sixth the last 32 bytes of the secret do equal the public half, so only deriving the
  // public key from the seed exposes it.
  struct Case {
    const char* name;
    KeyPair pair;
  } cases[] = {
      {"secret half only", {good.secret_key, {}}},
      {"public half only", {{}, good.public_key}},
      {"short secret", {std::vector<std::uint8_t>(good.secret_key.begin(), good.secret_key.begin() + 32), good.public_key}},
      {"long public", {good.secret_key, std::vector<std::uint8_t>(33, 1)}},
      {"halves of two pairs", {good.secret_key, other.public_key}},
      {"seed of another pair", {[&] { auto s = other.secret_key; std::copy_n(good.public_key.begin(), 32, s.begin() + 32); return s; }(), good.public_key}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_usable_key_pair(c.pair));
  }
  EXPECT_TRUE(is_usable_key_pair(good));

  // A broken stored pair is replaced by a generated one, in memory and in the file.
  write_pair(cases[4].pair);
  // The pair just written, cases[4], is picked by position, so a new case belongs after it.
  const KeyPair generated = get_key_pair();
  EXPECT_TRUE(is_usable_key_pair(generated));
  EXPECT_NE(generated.public_key, other.public_key);
  ASSERT_TRUE(eventually([&] { return file_has(generated); }));
}

// Calls the thread body directly, so nothing here needs polling. CONFIG already holds synced, so
// late is neither saved nor left in the cache, and the last get_key_pair finds the cache empty and
// reads synced from the file.
TEST_F(DeviceKeyPair, TheStoreThreadNeverOverwritesAPairThatArrivedMeanwhile) {
  const KeyPair synced = fresh_pair();
  Config c = get_config();
  c.key_pair = synced;
  ASSERT_TRUE(set_config(c).value());
  const KeyPair late = fresh_pair();
  KEY_PAIR_CACHE().set(late);
  store_key_pair_thread(late);
  EXPECT_EQ(get_config().key_pair, synced);
  EXPECT_TRUE(file_has(synced));
  EXPECT_FALSE(KEY_PAIR_CACHE().get().has_value());
  EXPECT_EQ(get_key_pair(), synced);
}

TEST_F(DeviceKeyPair, SetConfigWithAnotherPairEmptiesTheCache) {
  const KeyPair first = fresh_pair();
  write_pair(first);
  EXPECT_EQ(get_key_pair(), first);
  Config c = get_config();
  c.salt = "x";
  ASSERT_TRUE(set_config(c).value());  // same pair: the cache stays
  EXPECT_EQ(sink_->count("key pair cache invalidated"), 0u);
  const KeyPair second = fresh_pair();
  c.key_pair = second;
  ASSERT_TRUE(set_config(c).value());
  EXPECT_EQ(sink_->count("INFO qmz_common::config key pair cache invalidated"), 1u);
  EXPECT_FALSE(KEY_PAIR_CACHE().get().has_value());
  EXPECT_EQ(get_key_pair(), second);  // read from the file again
}

}  // namespace
}  // namespace qmz_common::config
