// This build's stand-in for launchd and launchctl: launchd is not on this machine,
// and the update scripts and the tests need its jobs. One supervisor process
// (`launchctl serve`) holds the domains and jobs and is the subreaper of every job,
// so no orphan stays a zombie; every other verb is a client that asks it over a
// root-only Unix socket, one request line and one answer, then ends.
//
// Domains: "system"; "gui/U" and "user/U" while `launchctl session gui U` holds;
// "login/ASID" while `launchctl session loginwindow` holds (it prints the ASID, and
// `print user/0` shows "asid = ASID"). Jobs run as root (system, login) or as U with
// U's groups, each in a session of its own, with HOME, USER and LOGNAME from the user
// database and PATH=/usr/bin:/bin:/usr/sbin:/sbin only. A stop signals the job's
// process group (TERM, then KILL after 5 s) and returns once the group is gone.
// Failures exit non-zero with one line on standard error; load and unload exit 0
// even when nothing changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace port::launchd {

inline constexpr std::string_view kSocketPath = "/var/run/launchctl-standin.socket";

// The supervisor; returns only when it cannot start (exit status).
int serve();
// Every other verb: bootstrap, bootout, load, unload, print, kickstart, session, asuser.
int run_client(const std::vector<std::string>& args);

// One request line and back (fields may hold any byte but NUL).
std::string encode_request(const std::vector<std::string>& fields);
std::vector<std::string> decode_request(std::string_view line);

}  // namespace port::launchd
