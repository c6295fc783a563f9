// Test support for the trusted-device grants on top of ConfigStoreTest: records made
// to order, the two stored fields as the Config2 file holds them, grants stored bound
// to the settings in force, and configuration files edited behind the process's back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/helpers/base64.h"
#include "libs/qmz_common/src/password_security/password_security.h"
#include "src/trusted_devices/config/config.h"
#include "src/trusted_devices/policy/policy.h"
#include "src/trusted_devices/storage/storage.h"

namespace libvantorel::trusted_devices::testing {

inline Bytes32 filled(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

inline Record record(std::int64_t time, std::optional<std::int64_t> expires, bool legacy = false,
                     std::uint8_t tag = 1) {
  Record r;
  r.verifier = filled(tag);
  r.info = DeviceInfo{time, expires, "id", "name", "mac"};
  r.legacy = legacy;
  return r;
}

// The stored form of a JSON text: "00" and the base64 of the sealed bytes.
inline std::string seal(std::string_view text) {
  auto sealed = qmz_common::symmetric_crypt(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
  return "00" + qmz_common::base64_encode(*sealed);
}

// Each case starts and ends with the storage lock unpoisoned.
class GrantsTest : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    clear_storage_lock_poison();
  }
  void TearDown() override {
    clear_storage_lock_poison();
    ConfigStoreTest::TearDown();
  }

  // (trusted_devices_v2, trusted_devices) of the Config2 file.
  std::pair<std::string, std::string> stored() { return *qmz_common::config::get_trusted_device_grants(); }

  void put_fields(std::string v2, std::string legacy) {
    qmz_common::config::Config2 fields;
    fields.trusted_devices = std::move(legacy);
    fields.trusted_devices_v2 = qmz_common::TomlValue::string(std::move(v2));
    ASSERT_TRUE(qmz_common::config::set_trusted_device_grants(fields));
  }

  // Grants holding `records`, bound to the scope of the settings in force, stored.
  Grants store_bound(std::vector<Record> records) {
    Grants g;
    auto scope = read_authentication_scope();
    EXPECT_TRUE(scope) << scope.error().message();
    if (!scope) return g;
    EXPECT_TRUE(reset_grants(g, scope->scope));
    g.records = std::move(records);
    EXPECT_TRUE(store_grants(g));
    return g;
  }

  Grants read_back() {
    auto g = read_stored_grants();
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : Grants{};
  }

  // Replaces `from` by `to` in a configuration file ("" or "2"), as another process would.
  void edit_file(std::string_view suffix, std::string_view from, std::string_view to) {
    const auto path = qmz_common::config::config_file_path(suffix);
    std::string text = read_file(path);
    const auto pos = text.find(from);
    ASSERT_NE(pos, std::string::npos) << text;
    text.replace(pos, from.size(), to);
    write_file(path, text);
  }
};

}  // namespace libvantorel::trusted_devices::testing
