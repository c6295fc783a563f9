// The API-sync state and the switch-grant registration with the product's API
// server. Nothing in the service sets the sync flag.
//
// For now register_switch_grant registers nothing: the API requests it needs (base
// URL, post with the fall-back through the rendezvous connection) are not in this
// tree yet; it keeps the signature its callers start it with.
#pragma once

#include <string>

#include "libs/qmz_common/src/helpers/async.h"

namespace libvantorel::qmzs_http::sync {

// The flag of the API-sync state (false from the start).
bool api_sync_flag();

// Registers the grant for a switch code; the outcome is handled here, never reported.
qmz_common::Task<void> register_switch_grant(std::string code);

}  // namespace libvantorel::qmzs_http::sync
