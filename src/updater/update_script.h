// The update script that the root installer writes into its work directory and
// starts as root: it stops the daemon, the agents and the users' application
// processes, swaps the bundle for the extracted copy, has the new service write the
// launchd property lists, starts and verifies the new daemon and agents, commits, and
// rolls everything back through its EXIT trap on any failure before the commit.
//
// The text is fixed; eleven slots ("{app}", "{bundle}", ...) are replaced token by
// token (the script's own awk programs hold braces). The script places values
// unquoted, so every value is checked first and a value outside its rule refuses the
// whole text: "[root-update] refusing unsafe update script value for {slot}: {value}"
// (the slot's name, the value quoted with backslash escapes).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "libs/qmz_common/src/error/error.h"

namespace libvantorel::updater {

struct UpdateScriptValues {
  std::string agent_plist;          // a path
  std::string gui_uids;             // decimal user ids joined by single spaces
  std::string agent_label;          // [A-Za-z0-9._-]
  std::string app;                  // an application name the installer accepts
  std::string daemon_label;         // [A-Za-z0-9._-]
  std::string daemon_plist;         // a path
  std::string work_dir;             // "/tmp/.vantorelupdate-root-" and 6 letters or digits
  std::string bundle;               // a path
  std::string daemon_plist_backup;  // a path
  std::string agent_plist_backup;   // a path
  std::string extracted_bundle;     // a path
};

// The slot names, in the order the values are checked.
inline constexpr std::array<std::string_view, 11> kUpdateScriptSlots{
    "agent_plist",  "gui_uids", "agent_label",         "app",
    "daemon_label", "daemon_plist", "work_dir",         "bundle",
    "daemon_plist_backup", "agent_plist_backup", "extracted_bundle"};

// The value of a slot by name (nullptr for an unknown name).
std::string* update_script_slot(UpdateScriptValues& values, std::string_view slot);

// The filled script, or the refusal of the first value that breaks its rule.
qmz_common::Result<std::string> update_script_text(const UpdateScriptValues& values);

// The template with its slot tokens, the platform's prelude included.
std::string update_script_template();

// A text between double quotation marks with \" \\ \n \r \t escaped and every other
// control character as \u{hex}.
std::string debug_quoted(std::string_view text);

}  // namespace libvantorel::updater
