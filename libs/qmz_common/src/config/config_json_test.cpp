/*
 * Pins down the JSON text of Config and Config2 and of the two-element array that carries both as
 * a pair. Writing tests compare whole strings, so field order, omitted fields and nulls are all
 * part of the contract. Reading tests check defaults, the array form of a record, refusals with
 * their exact messages, and the looser rule for duplicate keys in maps. The last test joins both
 * directions by reading back what was written and comparing records.
 */
#include "libs/qmz_common/src/config/config_json.h"

#include <gtest/gtest.h>

namespace qmz_common::config {
namespace {

using Pair = std::pair<Config, Config2>;

// A successful read gives "(read)", which equals none of the expected messages, so input that is
// wrongly accepted shows up as a plain mismatch.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? "(read)" : r.error().message();
}

// The password holds a quote and a backslash so that escaping is exercised. keys_confirmed has a
// single entry because it is an unordered map, and a second one would make the written order
// unpredictable.
Config sample_config() {
  Config c;
  c.id = "123456789";
  c.enc_id = "00abc";
  c.password = "pw\"\\";
  c.salt = "salt";
  c.key_pair.secret_key = std::vector<std::uint8_t>(64, 7);
  c.key_pair.public_key = std::vector<std::uint8_t>(32, 255);
  c.key_confirmed = true;
  c.keys_confirmed = {{"rs:21116", true}};
  return c;
}

// An empty id and unset trusted_devices fields are left out of the text, while unset socks is
// written as null. Readers have to cope with both forms of absence.
TEST(ConfigJson, WrittenForms) {
  Config c = sample_config();
  std::string key_pair = "[[7";
  for (int i = 1; i < 64; ++i) key_pair += ",7";
  key_pair += "],[255";
  for (int i = 1; i < 32; ++i) key_pair += ",255";
  key_pair += "]]";
  EXPECT_EQ(json::to_json(c), R"({"id":"123456789","enc_id":"00abc","password":"pw\"\\","salt":"salt","key_pair":)" +
                                  key_pair + R"(,"key_confirmed":true,"keys_confirmed":{"rs:21116":true}})");
  EXPECT_EQ(json::to_json(Config{}),
            R"({"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})");

  EXPECT_EQ(json::to_json(Config2{}),
            R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","socks":null,"options":{}})");
  Config2 c2;
  c2.trusted_devices = "t";
  c2.trusted_devices_v2 = TomlValue::string("g");
  c2.socks = Socks5Server{"h", "u", "p"};
  c2.options = {{"k", "v"}};
  EXPECT_EQ(json::to_json(c2),
            R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"t","trusted_devices_v2":"g","socks":{"proxy":"h","username":"u","password":"p"},"options":{"k":"v"}})");
}

TEST(ConfigJson, MissingKeysTakeDefaults) {
  auto pair = json::from_json<Pair>("[{},{}]");
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->first, Config{});
  EXPECT_EQ(pair->second, Config2{});
  EXPECT_FALSE(pair->second.trusted_devices_v2);
  EXPECT_FALSE(pair->second.socks);

  // The unknown key holds a nested array and object, so skipping it means skipping a whole value.
  // The key pair is accepted with one and two bytes, since reading checks its shape and not the
  // key lengths.
  auto c = json::from_json<Config>(R"({"salt":"s","unknown":[{"x":1}],"key_pair":[[1],[2,3]]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "");
  EXPECT_EQ(c->salt, "s");
  EXPECT_EQ(c->key_pair.secret_key, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(c->key_pair.public_key, (std::vector<std::uint8_t>{2, 3}));

  // The array form: values in table order, missing trailing ones at their default.
  auto arr = json::from_json<Config2>(R"(["rs",2,3])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->rendezvous_server, "rs");
  EXPECT_EQ(arr->serial, 3);
  // Missing trailing values are tolerated but surplus ones are not: Config2 has eight fields, and
  // the ninth element here makes the read fail with the full count.
  EXPECT_EQ(error_of<Config2>(R"(["",0,0,"","","x",null,{},1])"),
            "invalid length 9, expected 8 elements in sequence");
}

// Too few and too many elements give different wording: one element reports a tuple of size 2,
// three report 2 elements in sequence. The number cases sit just outside their types: 4294967296
// is 2 to the 32nd, beyond i32, and 256 is one above the largest u8.
TEST(ConfigJson, Refusals) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"[]", "invalid length 0, expected a tuple of size 2"},
      {"[{}]", "invalid length 1, expected a tuple of size 2"},
      {"[{},{},{}]", "invalid length 3, expected 2 elements in sequence"},
      {"{}", "invalid type: map, expected a tuple of size 2"},
      {R"([{"salt":"a","salt":"b"},{}])", "duplicate field `salt`"},
      {R"([{},{"nat_type":1.5}])", "invalid type: floating point `1.5`, expected i32"},
      {R"([{},{"serial":4294967296}])", "invalid value: integer `4294967296`, expected i32"},
      {R"([{"key_pair":[[256],[]]},{}])", "invalid value: integer `256`, expected u8"},
      {R"([{"key_pair":"ab"},{}])", "invalid type: string \"ab\", expected a tuple of size 2"},
      {R"([{"key_pair":[[]]},{}])", "invalid length 1, expected a tuple of size 2"},
      {R"([{},{"options":null}])", "invalid type: null, expected a map"},
      {R"([{"id":null},{}])", "invalid type: null, expected a string"},
      {R"([5,{}])", "invalid type: integer `5`, expected struct Config"},
      {R"([{},"x"])", "invalid type: string \"x\", expected struct Config2"},
      {R"([{"keys_confirmed":{"a":1}},{}])", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Pair>(c.text), c.error) << c.text;
}

// Inside a map a repeated key overwrites the earlier value, unlike a repeated record field such as
// salt, which is refused as a duplicate.
TEST(ConfigJson, MapsLetTheLaterKeyWin) {
  auto pair = json::from_json<Pair>(
      R"([{"keys_confirmed":{"a":true,"a":false}},{"options":{"k":"1","k":"2"},"socks":null}])");
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->first.keys_confirmed.at("a"), false);
  EXPECT_EQ(pair->second.options.at("k"), "2");
  EXPECT_FALSE(pair->second.socks);
}

// Strings, integers, floats, booleans, arrays and tables must each return as the same kind. Table
// keys come back sorted, so an object given as b, a is written as a, b.
TEST(ConfigJson, TrustedDevicesV2KeepsItsTomlKind) {
  struct Case {
    std::string_view json;
    std::string_view written;
  } cases[] = {
      {R"("00grants")", R"("00grants")"},
      {"42", "42"},
      {"-1.5", "-1.5"},
      {"true", "true"},
      {R"([1,"a",[false]])", R"([1,"a",[false]])"},
      {R"({"b":{"c":2},"a":1})", R"({"a":1,"b":{"c":2}})"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"trusted_devices_v2\":" + std::string(c.json) + "}";
    auto r = json::from_json<Config2>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    ASSERT_TRUE(r->trusted_devices_v2);
    const std::string back = json::to_json(*r);
    // The trailing comma ends the match at the value, so 42 could not pass for 420. It can be
    // relied on because socks and options are written after this field even when unset.
    EXPECT_NE(back.find("\"trusted_devices_v2\":" + std::string(c.written) + ","), std::string::npos)
        << back;
  }
  EXPECT_TRUE(json::from_json<Config2>(R"({"trusted_devices_v2":"s"})")->trusted_devices_v2->is_string());
  // A null for the field itself means unset, but a null inside the value is refused, because TOML
  // has no null. Integers must fit i64, which 2 to the 64th minus 1 does not.
  EXPECT_FALSE(json::from_json<Config2>(R"({"trusted_devices_v2":null})")->trusted_devices_v2);
  EXPECT_EQ(error_of<Config2>(R"({"trusted_devices_v2":[null]})"),
            "invalid type: null, expected any valid TOML value");
  EXPECT_EQ(error_of<Config2>(R"({"trusted_devices_v2":18446744073709551615})"),
            "invalid value: integer `18446744073709551615`, expected i64");
}

// The strings include a quote, a backslash and a line feed, and nat_type is negative, so escaping
// and signs have to survive both directions.
TEST(ConfigJson, RecordsReadBackEqual) {
  Config2 c2;
  c2.rendezvous_server = "rs";
  c2.nat_type = -2;
  c2.serial = 9;
  c2.unlock_pin = "1234";
  c2.trusted_devices_v2 = TomlValue::string("x");
  c2.socks = Socks5Server{"p\"", "u\\", "pw\n"};
  c2.options = {{"a", "b"}, {"c", "d"}};
  const Pair pair{sample_config(), c2};
  auto back = json::from_json<Pair>(json::to_json(pair));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, pair);
}

}  // namespace
}  // namespace qmz_common::config
