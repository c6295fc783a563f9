/*
 * Checks the fingerprint code against made-up hardware facts. canned() supplies them,
 * gather_fingerprint_info() turns them into a record, and fingerprint_of() digests and encrypts
 * fields of that record. The expected bytes are rebuilt with sha512(), key() and
 * aes128_encrypt_block(); since that last one is itself under test, a standard AES vector pins it
 * separately.
 */
#include "libs/qmz_common/src/fingerprint/fingerprint.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "build_settings.h"

namespace qmz_common::fingerprint {
namespace {

HardwareFacts canned() {
  HardwareFacts f;
  // Two entries against eight physical cores: the cores field counts this list, so the two figures
  // cannot be mixed up unnoticed.
  f.processors = {{"Apple M1", 3204}, {"Apple M1", 3204}};
  f.physical_cores = 8;
  f.default_interface_mac = "a4:83:e7:0b:1c:2d";
  f.link_layer = {{"lo0", {}}, {"en0", {0xA4, 0x83, 0xE7, 0x0B, 0x1C, 0x2D}}};
  f.device_id = "123456789";
  return f;
}

std::vector<std::uint8_t> sha512(std::string_view s) {
  std::vector<std::uint8_t> d(64);
  crypto_hash_sha512(d.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return d;
}

std::array<std::uint8_t, 16> key() {
  std::array<std::uint8_t, 16> k{};
  sodium_hex2bin(k.data(), 16, build_settings::kFingerprintKeyHex, 32, nullptr, nullptr, nullptr);
  return k;
}

TEST(Fingerprint, GatheredFields) {
  const FingerprintInfo i = gather_fingerprint_info(canned());
  EXPECT_EQ(i.eol, "\n");
  EXPECT_EQ(i.endianness, "LE");
  EXPECT_EQ(i.brand, "Apple M1");
  EXPECT_EQ(i.speed_max, "3204");
  EXPECT_EQ(i.cores, "2");
  EXPECT_EQ(i.physical_cores, "8");
  EXPECT_EQ(i.mem_total, "0");
  EXPECT_EQ(i.platform, "macos");
  EXPECT_EQ(i.arch, "aarch64");
  EXPECT_EQ(i.id, "123456789       ");
  EXPECT_EQ(i.addr, "a483e70b1c2d0000");  // the default interface keeps its letter case
}

TEST(Fingerprint, AddressFallbacksAndOtherFacts) {
  HardwareFacts f = canned();
  f.default_interface_mac = "a4:83:e7:0b:1c";  // not a MAC: the interface list decides
  // The all-zero address is passed over for en1, whose bytes come out as two upper-case digits
  // each: 0xb gives 0B.
  f.link_layer = {{"zero", {0, 0, 0, 0, 0, 0}}, {"en1", {0x0a, 0xb, 0xc, 0xd, 0xe, 0xf}}};
  EXPECT_EQ(gather_fingerprint_info(f).addr, "0A0B0C0D0E0F0000");
  f.link_layer.clear();
  EXPECT_EQ(gather_fingerprint_info(f).addr, "0000000000000000");

  f.processors.clear();
  f.physical_cores.reset();
  f.device_id = "abcdefghijklmnopqrst";  // 20 bytes keep 16
  const FingerprintInfo i = gather_fingerprint_info(f);
  EXPECT_EQ(i.brand, "");
  EXPECT_EQ(i.speed_max, "");
  EXPECT_EQ(i.cores, "0");
  EXPECT_EQ(i.physical_cores, "1");
  EXPECT_EQ(i.id, "abcdefghijklmnop");
  f.device_id = "123456789012345\xc3\xa9";  // 17 bytes: the cut never splits a character
  // After fifteen one-byte characters the two-byte one would straddle the 16-byte limit, so it is
  // dropped whole and one space fills the gap.
  EXPECT_EQ(gather_fingerprint_info(f).id, "123456789012345 ");
}

TEST(Fingerprint, ValidMacAddress) {
  EXPECT_TRUE(is_valid_mac_address("A4:83:e7:0B:1c:2D"));
  for (const char* bad : {"", "a4:83:e7:0b:1c", "a4:83:e7:0b:1c:2d:", "a4-83-e7-0b-1c-2d",
                          "g4:83:e7:0b:1c:2d", "a4:83:e7:0b:1c:2"})
    EXPECT_FALSE(is_valid_mac_address(bad)) << bad;
}

TEST(Fingerprint, Shapes) {
  const FingerprintInfo info = gather_fingerprint_info(canned());
  // No names, or only unknown ones: the digest of empty input alone.
  EXPECT_EQ(fingerprint_of({}, info), sha512(""));
  // Names match by exact case, so EOL is as unknown as nope and adds nothing to the text.
  const std::string_view unknown[] = {"nope", "EOL"};
  EXPECT_EQ(fingerprint_of(unknown, info), sha512(""));

  // 19 bytes: empty head, then (first 3 bytes + 13 zeros), then the last 16 bytes.
  const std::string_view nineteen[] = {"addr", "endianness", "eol"};  // 16 + 2 + 1
  auto fp = fingerprint_of(nineteen, info);
  // Must stop the test on failure: the iterators below reach up to byte 96.
  ASSERT_EQ(fp.size(), 96u);
  const std::string t = info.addr + "LE\n";
  std::array<std::uint8_t, 16> first{}, last{};
  // The first block holds a48 and zeros; the last holds 3e70b1c2d0000, LE and the newline.
  std::copy(t.begin(), t.begin() + 3, first.begin());
  std::copy(t.end() - 16, t.end(), last.begin());
  const auto a = aes128_encrypt_block(key(), first);
  const auto b = aes128_encrypt_block(key(), last);
  EXPECT_EQ(std::vector<std::uint8_t>(fp.begin(), fp.begin() + 64), sha512(""));
  EXPECT_TRUE(std::equal(a.begin(), a.end(), fp.begin() + 64));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), fp.begin() + 80));

  // All eleven names: longer than 32 bytes, so a digest of the head and two blocks.
  auto all = fingerprint_of(kFieldNames, info);
  ASSERT_EQ(all.size(), 96u);
  std::string full;
  for (auto n : kFieldNames) full += *fingerprint_field(n, info);
  // The text is 62 bytes, so the digest covers the first 30, eol through arch, and the two blocks
  // hold exactly id and addr, 16 bytes each.
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 64),
            sha512(std::string_view(full).substr(0, full.size() - 32)));
  // Order of the request, not of the record.
  const std::string_view reversed[] = {"addr", "id"};
  const std::string_view forward[] = {"id", "addr"};
  // Both texts are exactly 32 bytes, so both heads are empty and the digests agree; only the
  // encrypted blocks can differ.
  EXPECT_NE(fingerprint_of(reversed, info), fingerprint_of(forward, info));
}

TEST(Fingerprint, Aes128KnownAnswer) {
  // FIPS-197 appendix C.1.
  std::array<std::uint8_t, 16> k{}, p{};
  for (int i = 0; i < 16; ++i) {
    k[i] = static_cast<std::uint8_t>(i);
    // Gives 00, 11, 22 up to ff: 15 * 0x11 is 255, which still fits a byte.
    p[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  const std::array<std::uint8_t, 16> want = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                             0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(aes128_encrypt_block(k, p), want);
}

}  // namespace
}  // namespace qmz_common::fingerprint
