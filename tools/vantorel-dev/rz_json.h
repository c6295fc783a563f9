// The JSON form of rendezvous envelopes, shared by rz-encode, rz-decode and net.
//
// JSON form: {} for an envelope without member, else {"member_name":{...}}. Inside a
// message its fields by name in field-number order, the set member of its oneof after
// them; fields at their default are left out, present sub-messages always written
// (also {}), repeated fields as arrays (left out when empty), bytes as lowercase hex.
// Retained unrecognised fields appear as "_unknown":[field numbers] in their message;
// their values are not in the form, so reading skips that key.
#pragma once

#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"
#include "libs/qmz_common/src/rendezvous/message.h"

namespace vantorel_dev {

std::string envelope_to_json(const qmz_common::rendezvous::RendezvousEnvelope& envelope);
qmz_common::Result<qmz_common::rendezvous::RendezvousEnvelope> envelope_from_json(std::string_view text);

}  // namespace vantorel_dev
