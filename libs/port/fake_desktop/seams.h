// Replaceable back-ends of the port layer, for tests and the developers' tools only:
// linking seams.cpp puts these in place of the release's fixed ones
// (libs/port/backends). Each replacement stays until it is replaced again; nullptr (an
// empty sink, nullopt) puts the real one back.
#pragma once

#include <filesystem>
#include <optional>

#include "libs/port/displays/displays.h"
#include "libs/port/event_tap/event_tap.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/synthetic_input/synthetic_input.h"
#include "libs/port/system_log/system_log.h"

namespace port {

void replace_displays(Displays* displays);
void replace_event_taps(EventTaps* taps);
void replace_synthetic_input(SyntheticInput* input);
void replace_main_queue(MainQueue* queue);
// The replacement receives each formatted record instead of syslog(3).
void set_system_log_sink(SystemLogSink sink);
// Reads the identity from this one file instead of the system's sources (a missing
// file then makes the identity unavailable).
void set_platform_uuid_source_for_tests(std::optional<std::filesystem::path> file);

}  // namespace port
