// The Config seam of tests and the developers' tools: linking config_seams.cpp puts a
// renewable record behind CONFIG() in place of the release's load-once one
// (config_process.cpp).
#pragma once

namespace qmz_common::config {

// The next CONFIG() loads the record afresh with init_config, as at process start.
void forget_config();

}  // namespace qmz_common::config
