// The input service's table of keys held down by key injection, released at exit.
// Nothing in this tree injects keys yet, so the table is always empty here.
#pragma once

namespace libvantorel::server::input_service {

// Once per process: releases every key still held, then logs
// "fix_key_down_timeout_at_exit"; later calls do nothing.
void fix_key_down_timeout_at_exit();

}  // namespace libvantorel::server::input_service
