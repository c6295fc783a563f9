// The API-sync state and the switch-grant registration with the product's API
// server. Nothing in the service sets the sync flag.
//
// A registration proves, with the device key, that this device issued a switch code
// without sending the code: it posts the device id, the code's verifier, a timestamp
// and an Ed25519 signature over them to "/api/switch-grant" of the API base URL
// (post_api_request, with its fall-back through the rendezvous server). A rejected
// timestamp is retried once with the server's time. Nothing is sent without an API
// server or to a public one; the outcome is only logged (target
// libvantorel::qmzs_http::sync). The copy of the secret key is wiped at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::qmzs_http::sync {

// The flag of the API-sync state (false from the start).
bool api_sync_flag();

// Padded standard base64 of SHA-256 of the code (44 characters).
std::string switch_code_hash(std::string_view code);
// Padded standard base64 of SHA-256 of "switch-grant-verifier", a zero byte and the
// code hash.
std::string switch_code_verifier(std::string_view code);
// "switch-grant", then the id, the verifier and the timestamp, each after a zero byte.
std::string switch_grant_message(std::string_view id, std::string_view verifier, std::string_view timestamp);
// {"id":..,"signature":..,"switch_code_verifier":..,"timestamp":..}, compact.
std::string switch_grant_body(std::string_view id, std::string_view signature, std::string_view verifier,
                              std::string_view timestamp);

// Registers the grant for a switch code; the outcome is handled here, never reported.
qmz_common::Task<void> register_switch_grant(std::string code);
// The same with the clock read as `now_seconds` when given (the developers' driver).
qmz_common::Task<void> register_switch_grant_at(std::string code, std::optional<std::int64_t> now_seconds);

}  // namespace libvantorel::qmzs_http::sync
