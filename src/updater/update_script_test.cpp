/*
 * Checks the filled script as text, without running it: slots replaced, functions in order, the
 * trap disarmed before the backup is deleted, and bad values refused with the exact message. The
 * tests start from one set of valid values and change single fields, so a refusal can be traced to
 * the field that was changed.
 */
#include "src/updater/update_script.h"

#include <gtest/gtest.h>

#include <string>

namespace libvantorel::updater {
namespace {

// A set that passes the rules of all slots. The two ids cover both branches of the script, 0 for
// the login window and 501 for an ordinary user.
UpdateScriptValues good() {
  return {
      .agent_plist = "/Library/LaunchAgents/com.quendal.Vantorel_server.plist",
      .gui_uids = "0 501",
      .agent_label = "com.quendal.Vantorel_server",
      .app = "Vantorel",
      .daemon_label = "com.quendal.Vantorel_service",
      .daemon_plist = "/Library/LaunchDaemons/com.quendal.Vantorel_service.plist",
      .work_dir = "/tmp/.vantorelupdate-root-aB3xY9",
      .bundle = "/Applications/Vantorel.app",
      .daemon_plist_backup = "/tmp/.vantorelupdate-root-aB3xY9/daemon_plist.bak",
      .agent_plist_backup = "/tmp/.vantorelupdate-root-aB3xY9/agent_plist.bak",
      .extracted_bundle = "/tmp/.vantorelupdate-root-aB3xY9/Vantorel.app",
  };
}

// Moves on by one character after a match, so overlapping matches would count too.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(UpdateScript, EverySlotIsFilledAndTheAwkBracesStay) {
  auto text = update_script_text(good());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_TRUE(text->starts_with("#!/bin/sh\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"));
  for (auto slot : kUpdateScriptSlots) {
    // Zero tokens in the filled text proves little by itself, since a slot absent from the
    // template would give zero as well. The second check, on the template, rules that out.
    EXPECT_EQ(count(*text, "{" + std::string(slot) + "}"), 0u) << slot;
    // Each slot occurs in the template, and only where a value goes.
    EXPECT_GT(count(update_script_template(), "{" + std::string(slot) + "}"), 0u) << slot;
  }
  // The five awk programs that read a pid or session id from launchctl output. Their braces must
  // come through the scan unchanged.
  EXPECT_EQ(count(*text, "{print $3; exit}"), 5u);
  EXPECT_NE(text->find("    for agent_uid in 0 501; do\n"), std::string::npos);
  EXPECT_NE(text->find("pgrep -u \"$agent_uid\" -x Vantorel 2>/dev/null || true"), std::string::npos);
  EXPECT_NE(text->find("launchctl bootout gui/\"$agent_uid\"/com.quendal.Vantorel_server 2>/dev/null"),
            std::string::npos);
  EXPECT_NE(text->find("echo \"[root-update] Done!\" >> /tmp/.vantorelupdate-root-aB3xY9/vantorel_root_update.log\n"),
            std::string::npos);
  EXPECT_TRUE(text->ends_with("\nrm -rf /tmp/.vantorelupdate-root-aB3xY9\n"));
  // The script tests statuses itself and hands them on as return codes, so the shell must not be
  // told to stop at a failing command.
  EXPECT_EQ(text->find("set -e"), std::string::npos);
}

TEST(UpdateScript, FunctionsInTheirOrder) {
  const std::string text = update_script_template();
  const char* names[] = {
      "bootstrap_agent", "bootstrap_agents", "loginwindow_asid", "bootout_agents", "find_agent_pid",
      "launchd_agent_pid", "agent_pid_for_uid", "agent_process_matches", "capture_stopping_agent_pids",
      "terminate_agent_processes", "terminate_user_bundle_processes", "user_bundle_processes_absent",
      "stop_user_bundle_processes", "agent_jobs_absent", "captured_agent_pids_gone", "agents_stopped",
      "stop_agents", "capture_agent_snapshot", "agent_snapshot_stable", "agent_ready",
      "daemon_snapshot_stable", "daemon_ready", "capture_stopping_daemon_pid", "daemon_stopped",
      "stop_daemon", "write_new_plists", "restore_old_bundle", "rollback_transaction"};
  // Starts at the flags that open the body, so that functions of the prelude before them are
  // passed over.
  std::size_t at = text.find("bundle_swapped=0\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : names) {
    // The line break in front ties the name to the start of a line, and "() {" tells a definition
    // from a call. Since the search resumes behind the previous match, a function out of order is
    // not found.
    const auto next = text.find("\n" + std::string(name) + "() {\n", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next + 1;
  }
  // Catches a function added to the body without being listed above. A prelude that defines ditto
  // brings three functions of its own, which are added to the 28.
  EXPECT_EQ(count(text, "() {\n"), 28u + (text.find("\nditto() {") != std::string::npos ? 3u : 0u));
  EXPECT_LT(at, text.find("trap rollback_transaction EXIT"));
  // The commit disarms the trap before the backup goes.
  EXPECT_LT(text.find("rollback_done=1\nbundle_swapped=0\n"), text.find("if ! rm -rf \"{bundle}.bak\"; then"));
}

TEST(UpdateScript, UnsafeValuesAreRefused) {
  struct Case {
    std::string_view slot;
    std::string value;
  } cases[] = {
      {"agent_plist", "Library/x.plist"},
      {"agent_plist", "/Library/a b.plist"},
      {"agent_plist", "/Library/../etc/x"},
      {"agent_plist", "/Library/.."},
      {"agent_plist", "/$(reboot)"},
      {"agent_plist", ""},
      {"gui_uids", ""},
      {"gui_uids", "0  501"},
      {"gui_uids", " 0"},
      {"gui_uids", "0 "},
      {"gui_uids", "0;id"},
      {"gui_uids", "-1"},
      {"gui_uids", "4294967296"},
      {"agent_label", "com.quendal.a/b"},
      {"agent_label", ""},
      {"app", "-x"},
      {"app", "a.b"},
      {"daemon_label", "a b"},
      {"daemon_plist", "/x\ny"},
      {"work_dir", "/tmp/.vantorelupdate-root-aB3xY"},
      {"work_dir", "/tmp/.vantorelupdate-root-aB3xY9Z"},
      {"work_dir", "/tmp/.vantorelupdate-root-aB3x.9"},
      {"work_dir", "/var/.vantorelupdate-root-aB3xY9"},
      {"bundle", "/Applications/{app}.app"},
      {"daemon_plist_backup", "/tmp/x\"y"},
      {"agent_plist_backup", "/tmp/x\ty"},
      {"extracted_bundle", "/tmp/\x01"},
  };
  for (const auto& c : cases) {
    // A fresh valid set for each case leaves one bad value, so the message must name that slot.
    auto values = good();
    *update_script_slot(values, c.slot) = c.value;
    auto text = update_script_text(values);
    ASSERT_FALSE(text.has_value()) << c.slot << " " << c.value;
    EXPECT_EQ(text.error().message(), "[root-update] refusing unsafe update script value for " +
                                          std::string(c.slot) + ": " + debug_quoted(c.value));
  }
}

TEST(UpdateScript, SafeEdgesAreAccepted) {
  auto values = good();
  // The largest 32-bit id; the refused list above has the next number.
  values.gui_uids = "4294967295";
  // Two dots inside a name are no parent component, and a component may begin with a dot.
  values.bundle = "/Applications/a..b/.x-_";
  values.app = "_9-";
  EXPECT_TRUE(update_script_text(values).has_value());
}

TEST(DebugQuoted, EscapesAsTheInstallerQuotes) {
  EXPECT_EQ(debug_quoted("1.5.3"), "\"1.5.3\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\\tf\"");
  // The length is given because the text begins with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(debug_quoted(std::string_view("\0\x1b\x7f", 3)), "\"\\u{0}\\u{1b}\\u{7f}\"");
  // Braces, the apostrophe and the two bytes of a UTF-8 letter come out as they went in.
  EXPECT_EQ(debug_quoted("{x}'\xc3\xa9"), "\"{x}'\xc3\xa9\"");
}

}  // namespace
}  // namespace libvantorel::updater
