/*
 * Derives a byte string that identifies the machine from a chosen list of named fields.
 * read_hardware_facts collects raw values from the port layer and the configuration,
 * gather_fingerprint_info turns them into fixed text fields, and fingerprint_of joins the chosen
 * fields, hashes the front part and encrypts the tail. get_fingerprint ties these together, with
 * the field values gathered once per process and results kept in a shared cache. The output
 * depends on every byte of padding, order and letter case, so a small change in formatting gives a
 * different fingerprint.
 */
#include "libs/qmz_common/src/fingerprint/fingerprint.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "build_settings.h"
#include "libs/port/hardware/hardware.h"
#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/helpers/utf8.h"

namespace qmz_common::fingerprint {

namespace {

// Cut to at most 16 bytes without splitting a character, then pad to 16 characters.
std::string id_field(std::string id) {
  // The loop steps back while the first byte to be dropped is a UTF-8 continuation byte. With a
  // two-byte character at offsets 15 and 16, cut goes from 16 to 15 and the whole character is
  // dropped.
  if (id.size() > 16) {
    std::size_t cut = 16;
    while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
    id.resize(cut);
  }
  // Padding counts characters, not bytes: five three-byte characters take 15 bytes but get 11
  // spaces, so the result can be longer than 16 bytes.
  std::size_t chars = 0;
  for (unsigned char c : id)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < 16) id.append(16 - chars, ' ');
  return id;
}

std::string upper_mac(std::span<const std::uint8_t> b) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// The default interface wins if its address is well formed, and its letter case is kept. Otherwise
// the first link-layer entry with at least six bytes, not all zero, is written in upper case. With
// neither, the result is empty and the caller fills the field with zeros.
std::string hardware_address(const HardwareFacts& facts) {
  if (facts.default_interface_mac && !facts.default_interface_mac->empty() &&
      is_valid_mac_address(*facts.default_interface_mac))
    return *facts.default_interface_mac;
  for (const auto& entry : facts.link_layer) {
    if (entry.address.size() < 6) continue;
    if (std::all_of(entry.address.begin(), entry.address.begin() + 6,
                    [](std::uint8_t b) { return b == 0; }))
      continue;
    return upper_mac({entry.address.data(), 6});
  }
  return {};
}

std::array<std::uint8_t, 16> fingerprint_key() {
  std::array<std::uint8_t, 16> key{};
  const std::string_view hex = build_settings::kFingerprintKeyHex;
  std::size_t len = 0;
  sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr);
  return key;
}

std::string joined_names(std::span<const std::string_view> names) {
  std::string key;
  for (auto n : names) key += n;
  return key;
}

}  // namespace

// Whatever the port layer cannot supply is left unset here; the fallbacks are chosen in
// gather_fingerprint_info, which therefore works on hand-made facts too.
HardwareFacts read_hardware_facts() {
  HardwareFacts f;
  for (const auto& p : port::processors()) f.processors.emplace_back(p.brand, p.frequency_mhz);
  if (auto n = port::physical_core_count()) f.physical_cores = *n;
  if (auto iface = port::default_interface()) {
    if (auto mac = port::interface_mac_address(*iface)) f.default_interface_mac = *mac;
  }
  if (auto list = port::link_layer_addresses()) f.link_layer = std::move(*list);
  f.device_id = config::get_id();
  return f;
}

FingerprintInfo gather_fingerprint_info(const HardwareFacts& facts) {
  FingerprintInfo info;
  if (!facts.processors.empty()) {
    info.brand = facts.processors.front().first;
    info.speed_max = std::to_string(facts.processors.front().second);
  }
  // This counts the entries of the processor list, while physical_cores comes from its own query
  // and falls back to 1.
  info.cores = std::to_string(facts.processors.size());
  info.id = id_field(facts.device_id);
  info.eol = "\n";
  // These values are constants, not read from the machine, yet they enter the fingerprint of any
  // list that names them.
  info.endianness = "LE";
  info.platform = "macos";
  info.arch = "aarch64";
  info.mem_total = "0";
  info.physical_cores = std::to_string(facts.physical_cores.value_or(1));
  std::string addr = hardware_address(facts);
  // Without its colons a MAC address is 12 digits, so four zeros bring it to 16.
  std::erase(addr, ':');
  if (addr.size() < 16) addr.append(16 - addr.size(), '0');
  info.addr = std::move(addr);
  return info;
}

const FingerprintInfo& FINGERPRINT_INFO() {
  // The static is initialised once, even with several threads calling, and is never destroyed, so
  // the reference stays valid during program exit.
  static const auto& info = *new FingerprintInfo([] {
    FingerprintInfo i = gather_fingerprint_info(read_hardware_facts());
    FINGERPRINT_CACHE().write([](auto& cache) { cache.clear(); });
    return i;
  }());
  return info;
}

Guarded<std::map<std::string, std::vector<std::uint8_t>>>& FINGERPRINT_CACHE() {
  static auto& cache = *new Guarded<std::map<std::string, std::vector<std::uint8_t>>>();
  return cache;
}

bool is_valid_mac_address(std::string_view text) noexcept {
  // Six pairs of digits and five colons make 17 characters; the colons stand at indexes 2, 5, 8,
  // 11 and 14, where i % 3 is 2.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> fingerprint_field(std::string_view name, const FingerprintInfo& i) {
  // The pointers are matched to kFieldNames by index alone, so both lists must keep the same order
  // and be changed together.
  const std::string* fields[] = {&i.eol,      &i.endianness, &i.brand,    &i.speed_max,
                                 &i.cores,    &i.physical_cores, &i.mem_total, &i.platform,
                                 &i.arch,     &i.id,         &i.addr};
  for (std::size_t n = 0; n < kFieldNames.size(); ++n)
    if (kFieldNames[n] == name) return *fields[n];
  return std::nullopt;
}

std::array<std::uint8_t, 16> aes128_encrypt_block(std::span<const std::uint8_t, 16> key,
                                                  std::span<const std::uint8_t, 16> block) {
  std::array<std::uint8_t, 16> out{};
  // One whole block with padding off yields exactly 16 bytes from the update, so no final call is
  // needed.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  if (ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1)
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<std::uint8_t> fingerprint_of(std::span<const std::string_view> names,
                                         const FingerprintInfo& info) {
  // Names that match no field add nothing, and the order of the names matters.
  std::string text;
  for (auto name : names)
    if (auto f = fingerprint_field(name, info)) text += *f;
  // The last 32 bytes, or all of a shorter text, are split off for encryption. A text of 50 bytes
  // hashes 18 and encrypts 32, giving 64 + 32 = 96 bytes; an empty text gives the 64 hash bytes
  // alone.
  const std::size_t k_len = std::min<std::size_t>(text.size(), 32);
  const std::string_view head(text.data(), text.size() - k_len);
  const std::string_view k(text.data() + head.size(), k_len);

  std::vector<std::uint8_t> out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), reinterpret_cast<const unsigned char*>(head.data()), head.size());
  if (k.empty()) return out;

  std::array<std::uint8_t, 32> b{};
  if (k.size() == 32) {
    std::copy(k.begin(), k.end(), b.begin());
  } else if (k.size() > 16) {
    // The first (length - 16) bytes, zeros up to offset 16, then the last 16 bytes.
    std::copy(k.begin(), k.end() - 16, b.begin());
    // With 20 bytes, the first 4 land at offsets 0 to 3, offsets 4 to 15 stay zero, and the last
    // 16 fill the second block.
    std::copy(k.end() - 16, k.end(), b.begin() + 16);
  } else {
    std::copy(k.begin(), k.end(), b.begin());
  }
  const auto key = fingerprint_key();
  for (std::size_t half = 0; half < 2; ++half) {
    const auto enc = aes128_encrypt_block(key, std::span<const std::uint8_t, 16>(b.data() + 16 * half, 16));
    out.insert(out.end(), enc.begin(), enc.end());
  }
  return out;
}

std::vector<std::uint8_t> get_fingerprint(std::span<const std::string_view> names) {
  // This has to come before the cache lookup, because the first call clears the cache.
  const FingerprintInfo& info = FINGERPRINT_INFO();
  const std::string key = joined_names(names);
  if (auto hit = FINGERPRINT_CACHE().read([&](const auto& cache) -> std::optional<std::vector<std::uint8_t>> {
        auto it = cache.find(key);
        if (it == cache.end()) return std::nullopt;
        // The entry is copied out inside the callback, so the result does not refer into the map
        // afterwards.
        return it->second;
      }))
    return *hit;
  auto fp = fingerprint_of(names, info);
  // The computation runs outside both cache accesses, so two threads may compute the same entry;
  // emplace keeps the first, and both are equal because the info no longer changes.
  FINGERPRINT_CACHE().write([&](auto& cache) { cache.emplace(key, fp); });
  return fp;
}

}  // namespace qmz_common::fingerprint
