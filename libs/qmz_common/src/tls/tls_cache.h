// The TLS back-end choice per host: which back-end (system TLS service or the built-in
// library) last worked for a host and whether it had to accept invalid certificates.
// Two process-wide caches keyed by "host[:port]" exactly as written in the URL; they
// are filled by the connecting code and cleared all at once when the option
// "allow-insecure-tls-fallback" changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/qmz_common/src/helpers/guarded.h"

namespace qmz_common::tls {

enum class TlsType : std::uint8_t { Plain = 0, NativeTls = 1, LibraryTls = 2 };

Guarded<std::unordered_map<std::string, TlsType>>& TLS_TYPE_CACHE();
Guarded<std::unordered_map<std::string, bool>>& TLS_ACCEPT_INVALID_CACHE();

// "ws://" and "http://" URLs carry no TLS.
bool is_plain_url(std::string_view url) noexcept;
// Host and port as written: the authority (after "://", up to the first '/', '?' or
// '#'), after its last '@'.
std::string_view tls_cache_key(std::string_view url) noexcept;

std::optional<TlsType> cached_tls_type(std::string_view url);
// False unless "allow-insecure-tls-fallback" is exactly "Y"; then false for plain URLs,
// else what was recorded for the host, none when nothing was.
std::optional<bool> cached_accept_invalid_certs(std::string_view url);
void record_tls_choice(std::string_view url, TlsType type, bool accept_invalid);
void reset_tls_caches();

}  // namespace qmz_common::tls
