// Where the process-wide back-ends of the port layer come from: displays(),
// event_taps() and synthetic_input() (the desktop back-end, libs/port/desktop_backend),
// main_queue() (the queue thread), system_log() (syslog) and platform_uuid() (the
// system's sources) are defined together in backends.cpp, fixed as a release has them.
// Test programs and the developers' tools link libs/port/fake_desktop/seams.cpp
// instead, which defines the same functions with replaceable back-ends; the linker
// then never takes backends.cpp, so a release carries no replacement hook.
#pragma once
