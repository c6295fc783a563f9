/*
 * Keeps a root shell script as one fixed template, checks the values meant for its slots and puts
 * them in. Control goes from update_script_text to a rule chosen by slot name, then through one
 * scan of the template; the first bad value ends the work before any text is built. In the script,
 * two shell flags carry the state: while rollback_done is 0, leaving the shell runs the rollback,
 * which moves the old bundle back if bundle_swapped is 1. Stops and starts are polled for up to 30
 * rounds, and a good result must hold again two seconds later.
 */
#include "src/updater/update_script.h"

#include <fmt/format.h>

#include <cstdint>

#include "libs/port/shell/script_prelude.h"
#include "src/platform/macos/root_update.h"

namespace libvantorel::updater {

namespace {

// The script after its first line and the prelude. Slot tokens are "{name}"; the
// text has no other "{" followed by a slot name and "}".
constexpr std::string_view kBody = R"SCRIPT(rollback_done=0
bundle_swapped=0

bootstrap_agent() {
    agent_uid="$1"
    if [ "$agent_uid" != "0" ]; then
        launchctl bootstrap gui/"$agent_uid" "{agent_plist}" 2>/dev/null || \
            launchctl bootstrap user/"$agent_uid" "{agent_plist}" 2>/dev/null || \
            launchctl load -w "{agent_plist}" 2>/dev/null
    else
        # The login window has no gui/0 domain; the list's session type places the job.
        launchctl load -w -S LoginWindow "{agent_plist}" 2>/dev/null || \
            launchctl load -w "{agent_plist}" 2>/dev/null
    fi
}

bootstrap_agents() {
    for agent_uid in {gui_uids}; do
        bootstrap_agent "$agent_uid" || return 1
    done
    return 0
}

loginwindow_asid() {
    root_user_info=$(launchctl print user/0 2>/dev/null || true)
    root_login_asid=$(printf '%s\n' "$root_user_info" | awk '/^[[:space:]]*asid = [0-9]+[[:space:]]*$/ {print $3; exit}')
    case "$root_login_asid" in
        ''|*[!0-9]*) return 1 ;;
    esac
    printf '%s\n' "$root_login_asid"
}

# Requests only: legacy launchctl commands can report success without effect, so
# stop_agents verifies. Every registration goes before any process is killed, so
# that keep-alive cannot respawn the agent.
bootout_agents() {
    stopping_loginwindow_asid=""
    for agent_uid in {gui_uids}; do
        if [ "$agent_uid" != "0" ]; then
            launchctl bootout gui/"$agent_uid"/{agent_label} 2>/dev/null || true
            launchctl bootout user/"$agent_uid"/{agent_label} 2>/dev/null || true
        else
            launchctl unload -w -S LoginWindow "{agent_plist}" 2>/dev/null || true
            stopping_loginwindow_asid=$(loginwindow_asid || true)
            if [ -n "$stopping_loginwindow_asid" ]; then
                launchctl bootout login/"$stopping_loginwindow_asid"/{agent_label} 2>/dev/null || true
            fi
            launchctl bootout user/0/{agent_label} 2>/dev/null || true
            launchctl bootout system/{agent_label} 2>/dev/null || true
            launchctl unload -w "{agent_plist}" 2>/dev/null || true
        fi
    done
}

find_agent_pid() {
    agent_uid="$1"
    for candidate_pid in $(pgrep -u "$agent_uid" -x {app} 2>/dev/null || true); do
        process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null || true)
        if printf '%s\n' "$process_args" | grep -F "/Applications/{app}.app/Contents/MacOS/{app}" >/dev/null && \
            printf '%s\n' "$process_args" | grep -E '(^|[[:space:]])--server([[:space:]]|$)' >/dev/null; then
            printf '%s\n' "$candidate_pid"
            return 0
        fi
    done
    return 1
}

launchd_agent_pid() {
    agent_uid="$1"
    agent_info=$(launchctl print gui/"$agent_uid"/{agent_label} 2>/dev/null || \
        launchctl print user/"$agent_uid"/{agent_label} 2>/dev/null || true)
    launchd_pid=$(printf '%s\n' "$agent_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
    if [ -n "$launchd_pid" ] && \
        printf '%s\n' "$agent_info" | grep -E '^[[:space:]]*state = running[[:space:]]*$' >/dev/null; then
        printf '%s\n' "$launchd_pid"
        return 0
    fi
    return 1
}

agent_pid_for_uid() {
    agent_uid="$1"
    if [ "$agent_uid" = "0" ]; then
        # Login-window agents have no gui/0 domain.
        find_agent_pid "$agent_uid"
    else
        launchd_agent_pid "$agent_uid"
    fi
}

agent_process_matches() {
    agent_uid="$1"
    agent_pid="$2"
    process_uid=$(ps -p "$agent_pid" -o uid= 2>/dev/null | tr -d '[:space:]')
    process_args=$(ps -p "$agent_pid" -o args= 2>/dev/null || true)
    [ "$process_uid" = "$agent_uid" ] || return 1
    printf '%s\n' "$process_args" | grep -F "/Applications/{app}.app/Contents/MacOS/{app}" >/dev/null || return 1
    printf '%s\n' "$process_args" | grep -E '(^|[[:space:]])--server([[:space:]]|$)' >/dev/null || return 1
    return 0
}

capture_stopping_agent_pids() {
    stopping_agent_pids=""
    for agent_uid in {gui_uids}; do
        for candidate_pid in $(pgrep -u "$agent_uid" -x {app} 2>/dev/null || true); do
            if agent_process_matches "$agent_uid" "$candidate_pid"; then
                stopping_agent_pids="$stopping_agent_pids $candidate_pid"
            fi
        done
    done
}

terminate_agent_processes() {
    for agent_uid in {gui_uids}; do
        for candidate_pid in $(pgrep -u "$agent_uid" -x {app} 2>/dev/null || true); do
            if agent_process_matches "$agent_uid" "$candidate_pid"; then
                kill -KILL "$candidate_pid" 2>/dev/null || true
            fi
        done
    done
}

terminate_user_bundle_processes() {
    for agent_uid in {gui_uids}; do
        for candidate_pid in $(pgrep -u "$agent_uid" -x {app} 2>/dev/null || true); do
            process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null || true)
            if printf '%s\n' "$process_args" | grep -F "/Applications/{app}.app/" >/dev/null; then
                kill -KILL "$candidate_pid" 2>/dev/null || true
            fi
        done
    done
}

user_bundle_processes_absent() {
    for agent_uid in {gui_uids}; do
        for candidate_pid in $(pgrep -u "$agent_uid" -x {app} 2>/dev/null || true); do
            process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null || true)
            if printf '%s\n' "$process_args" | grep -F "/Applications/{app}.app/" >/dev/null; then
                return 1
            fi
        done
    done
    return 0
}

stop_user_bundle_processes() {
    terminate_user_bundle_processes
    for _ in $(/usr/bin/seq 1 30); do
        if user_bundle_processes_absent; then
            sleep 2
            if user_bundle_processes_absent; then
                return 0
            fi
        fi
        terminate_user_bundle_processes
        sleep 1
    done
    return 1
}

agent_jobs_absent() {
    for agent_uid in {gui_uids}; do
        if [ "$agent_uid" != "0" ]; then
            if launchctl print gui/"$agent_uid"/{agent_label} >/dev/null 2>&1 || \
                launchctl print user/"$agent_uid"/{agent_label} >/dev/null 2>&1; then
                return 1
            fi
        else
            if launchctl print system/{agent_label} >/dev/null 2>&1 || \
                launchctl print user/0/{agent_label} >/dev/null 2>&1; then
                return 1
            fi
            if [ -n "$stopping_loginwindow_asid" ] && \
                launchctl print login/"$stopping_loginwindow_asid"/{agent_label} >/dev/null 2>&1; then
                return 1
            fi
        fi
        if find_agent_pid "$agent_uid" >/dev/null 2>&1; then
            return 1
        fi
    done
    return 0
}

captured_agent_pids_gone() {
    for stopped_pid in $stopping_agent_pids; do
        if kill -0 "$stopped_pid" 2>/dev/null; then
            return 1
        fi
    done
    return 0
}

agents_stopped() {
    captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
    bootout_agents
    terminate_agent_processes
    for _ in $(/usr/bin/seq 1 30); do
        if agents_stopped; then
            sleep 2
            if agents_stopped; then
                return 0
            fi
        fi
        terminate_agent_processes
        sleep 1
    done
    return 1
}

capture_agent_snapshot() {
    agent_pids=""
    for agent_uid in {gui_uids}; do
        agent_pid=$(agent_pid_for_uid "$agent_uid" || true)
        if [ -z "$agent_pid" ] || [ ! -S "/tmp/{app}-$agent_uid/ipc" ] || \
            ! kill -0 "$agent_pid" 2>/dev/null || \
            ! agent_process_matches "$agent_uid" "$agent_pid"; then
            return 1
        fi
        agent_pids="$agent_pids $agent_uid:$agent_pid"
    done
    return 0
}

agent_snapshot_stable() {
    for agent_entry in $agent_pids; do
        agent_uid=$(printf '%s\n' "$agent_entry" | cut -d: -f1)
        recorded_pid=$(printf '%s\n' "$agent_entry" | cut -d: -f2)
        agent_pid=$(agent_pid_for_uid "$agent_uid" || true)
        if [ -z "$agent_pid" ] || [ "$agent_pid" != "$recorded_pid" ] || \
            [ ! -S "/tmp/{app}-$agent_uid/ipc" ] || \
            ! kill -0 "$agent_pid" 2>/dev/null || \
            ! agent_process_matches "$agent_uid" "$agent_pid"; then
            return 1
        fi
    done
    return 0
}

agent_ready() {
    for _ in $(/usr/bin/seq 1 30); do
        if capture_agent_snapshot; then
            sleep 2
            if agent_snapshot_stable; then
                return 0
            fi
        fi
        sleep 1
    done
    return 1
}

daemon_snapshot_stable() {
    stable_daemon_info=$(launchctl print system/{daemon_label} 2>/dev/null || true)
    stable_daemon_pid=$(printf '%s\n' "$stable_daemon_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
    [ -n "$daemon_pid" ] || return 1
    [ "$stable_daemon_pid" = "$daemon_pid" ] || return 1
    printf '%s\n' "$stable_daemon_info" | grep -E '^[[:space:]]*state = running[[:space:]]*$' >/dev/null || return 1
    [ -S "/tmp/{app}-service/ipc_service" ] || return 1
    kill -0 "$daemon_pid" 2>/dev/null || return 1
    return 0
}

daemon_ready() {
    daemon_pid=""
    for _ in $(/usr/bin/seq 1 30); do
        daemon_info=$(launchctl print system/{daemon_label} 2>/dev/null || true)
        daemon_pid=$(printf '%s\n' "$daemon_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
        if [ -n "$daemon_pid" ] && \
            printf '%s\n' "$daemon_info" | grep -E '^[[:space:]]*state = running[[:space:]]*$' >/dev/null && \
            [ -S "/tmp/{app}-service/ipc_service" ] && \
            kill -0 "$daemon_pid" 2>/dev/null; then
            sleep 2
            if daemon_snapshot_stable; then
                return 0
            fi
        fi
        sleep 1
    done
    return 1
}

capture_stopping_daemon_pid() {
    stopping_daemon_info=$(launchctl print system/{daemon_label} 2>/dev/null || true)
    stopping_daemon_pid=$(printf '%s\n' "$stopping_daemon_info" | awk '/^[[:space:]]*pid = / {print $3; exit}')
}

daemon_stopped() {
    if [ -n "$stopping_daemon_pid" ] && kill -0 "$stopping_daemon_pid" 2>/dev/null; then
        return 1
    fi
    if launchctl print system/{daemon_label} >/dev/null 2>&1; then
        return 1
    fi
    return 0
}

stop_daemon() {
    capture_stopping_daemon_pid
    # The status is advisory; daemon_stopped verifies.
    launchctl bootout system/{daemon_label} 2>/dev/null || \
        launchctl unload -w "{daemon_plist}" 2>/dev/null || true
    for _ in $(/usr/bin/seq 1 30); do
        if daemon_stopped; then
            sleep 2
            if daemon_stopped; then
                return 0
            fi
        fi
        sleep 1
    done
    return 1
}

write_new_plists() {
    /Applications/{app}.app/Contents/MacOS/service --write-plists >"{work_dir}/write-plists.log" 2>&1 &
    write_pid=$!
    for _ in $(/usr/bin/seq 1 60); do
        if ! kill -0 "$write_pid" 2>/dev/null; then
            wait "$write_pid"
            return $?
        fi
        sleep 1
    done
    kill -TERM "$write_pid" 2>/dev/null || true
    sleep 1
    kill -KILL "$write_pid" 2>/dev/null || true
    wait "$write_pid" 2>/dev/null || true
    return 124
}

restore_old_bundle() {
    if [ "$bundle_swapped" != "1" ]; then
        return 0
    fi
    if [ ! -d "{bundle}.bak" ] || [ -L "{bundle}.bak" ]; then
        echo "[root-update] CRITICAL: valid application backup is unavailable" >> {work_dir}/vantorel_root_update.log
        return 1
    fi
    if [ -e "{bundle}" ] || [ -L "{bundle}" ]; then
        if [ -e "{bundle}.failed-update" ] || [ -L "{bundle}.failed-update" ] || \
            ! mv "{bundle}" "{bundle}.failed-update"; then
            echo "[root-update] CRITICAL: could not vacate failed bundle safely" >> {work_dir}/vantorel_root_update.log
            return 1
        fi
    fi
    if ! mv "{bundle}.bak" "{bundle}"; then
        echo "[root-update] CRITICAL: failed to restore application bundle" >> {work_dir}/vantorel_root_update.log
        if [ ! -e "{bundle}" ] && [ ! -L "{bundle}" ]; then
            mv "{bundle}.failed-update" "{bundle}" 2>/dev/null || true
        fi
        return 1
    fi
    rm -rf "{bundle}.failed-update" 2>/dev/null || true
    bundle_swapped=0
    return 0
}

# The EXIT trap: restores and verifies the unattended service state; the users'
# windows are not reopened.
rollback_transaction() {
    if [ "$rollback_done" != "0" ]; then
        return 0
    fi
    rollback_done=1
    restore_failed=0
    stop_daemon || restore_failed=1
    capture_stopping_agent_pids || restore_failed=1
    stop_agents || restore_failed=1
    restore_old_bundle || restore_failed=1
    cp "{daemon_plist_backup}" "{daemon_plist}" || restore_failed=1
    cp "{agent_plist_backup}" "{agent_plist}" || restore_failed=1
    touch /var/root/.vantorelupdate_failed || restore_failed=1
    if ! launchctl load -w "{daemon_plist}" 2>/dev/null; then
        launchctl bootstrap system "{daemon_plist}" 2>/dev/null || restore_failed=1
    fi
    daemon_ready || restore_failed=1
    bootstrap_agents || restore_failed=1
    agent_ready || restore_failed=1
    if [ "$restore_failed" = "0" ]; then
        if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
            restore_failed=1
        fi
    fi
    if [ "$restore_failed" != "0" ]; then
        echo "[root-update] CRITICAL: rollback restoration failed" >> {work_dir}/vantorel_root_update.log
    else
        echo "[root-update] Rollback daemon and agents verified healthy" >> {work_dir}/vantorel_root_update.log
    fi
}

trap rollback_transaction EXIT

# The users who have the application open, to reopen it for them at the end.
gui_uids=""
for agent_uid in {gui_uids}; do
    for candidate_pid in $(pgrep -u "$agent_uid" -x {app} || true); do
        process_args=$(ps -p "$candidate_pid" -o args= 2>/dev/null || true)
        if printf '%s\n' "$process_args" | grep -F "/Applications/{app}.app/" >/dev/null && \
            ! printf '%s\n' "$process_args" | grep -E "(^|[[:space:]])(--server|--service|--update)([[:space:]]|$)" >/dev/null; then
            gui_uids="$gui_uids $agent_uid"
            break
        fi
    done
done

if ! capture_agent_snapshot; then
    echo "[root-update] old LaunchAgent readiness check failed before shutdown" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

capture_stopping_agent_pids

if ! stop_daemon; then
    echo "[root-update] daemon did not stop before bundle swap" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

if ! stop_agents; then
    echo "[root-update] old LaunchAgent did not stop before bundle swap" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

# No process may keep the old bundle mapped across the swap.
if ! stop_user_bundle_processes; then
    echo "[root-update] Vantorel GUI process did not stop before bundle swap" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

staged_bundle="{work_dir}/staged.app"
if [ -e "$staged_bundle" ] || [ -L "$staged_bundle" ]; then
    echo "[root-update] staged bundle path already exists, aborting" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

if ! ditto {extracted_bundle} "$staged_bundle" 2>/dev/null; then
    echo "[root-update] ditto failed, aborting update" >> {work_dir}/vantorel_root_update.log
    rm -rf "$staged_bundle"
    exit 1
fi

if [ ! -d "$staged_bundle/Contents/MacOS" ] || \
    [ ! -f "$staged_bundle/Contents/MacOS/{app}" ] || \
    [ ! -f "$staged_bundle/Contents/MacOS/service" ] || \
    [ ! -f "$staged_bundle/Contents/Info.plist" ]; then
    echo "[root-update] staged bundle validation failed, aborting" >> {work_dir}/vantorel_root_update.log
    rm -rf "$staged_bundle"
    exit 1
fi

# Whatever stands at the backup path would take the old bundle in (a directory) or
# be restored in its place: the swap needs that path free.
if [ -e "{bundle}.bak" ] || [ -L "{bundle}.bak" ]; then
    echo "[root-update] application backup path already exists, aborting" >> {work_dir}/vantorel_root_update.log
    rm -rf "$staged_bundle"
    exit 1
fi

if ! mv {bundle} {bundle}.bak; then
    echo "[root-update] backup mv failed, aborting" >> {work_dir}/vantorel_root_update.log
    rm -rf "$staged_bundle"
    exit 1
fi

bundle_swapped=1

if ! mv "$staged_bundle" {bundle}; then
    echo "[root-update] replacement mv failed, restoring backup" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

# The daemon runs code from the bundle: nothing in it may stay writable by a user.
if ! chown -R root:wheel {bundle} || ! chmod -R go-w {bundle}; then
    echo "[root-update] chown failed, restoring backup" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

xattr -r -d com.apple.quarantine {bundle} || true

# The chain of root-executed paths stays root-owned.
if ! { chown root:wheel {bundle} && \
    chmod 755 {bundle} && \
    chown root:wheel {bundle}/Contents && \
    chmod 755 {bundle}/Contents && \
    chown root:wheel {bundle}/Contents/MacOS && \
    chmod 755 {bundle}/Contents/MacOS && \
    chown root:wheel {bundle}/Contents/MacOS/service && \
    chmod 755 {bundle}/Contents/MacOS/service && \
    chown root:wheel {bundle}/Contents/MacOS/{app} && \
    chmod 755 {bundle}/Contents/MacOS/{app}; }; then
    echo "[root-update] hardening failed, restoring backup" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

if ! write_new_plists; then
    echo "[root-update] CRITICAL: new binary failed to write plists" >> {work_dir}/vantorel_root_update.log
    cat "{work_dir}/write-plists.log" >> {work_dir}/vantorel_root_update.log 2>/dev/null || true
    exit 1
fi
echo "[root-update] Plist definitions written by new binary" >> {work_dir}/vantorel_root_update.log

# Registering does not prove that it keeps running: daemon_ready checks.
if ! launchctl load -w {daemon_plist} 2>/dev/null; then
    if ! launchctl bootstrap system {daemon_plist} 2>/dev/null; then
        echo "[root-update] CRITICAL: daemon reload failed, restoring backup" >> {work_dir}/vantorel_root_update.log
        exit 1
    fi
fi

if ! daemon_ready; then
    echo "[root-update] CRITICAL: daemon failed readiness check, restoring" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

# Before the backup goes, so that a failure can still roll back.
if ! bootstrap_agents || ! agent_ready; then
    echo "[root-update] CRITICAL: agent bootstrap failed, rolling back" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

# Right before deleting the only rollback copy.
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
    echo "[root-update] CRITICAL: daemon or agent stopped before commit, restoring" >> {work_dir}/vantorel_root_update.log
    exit 1
fi

# Commit: this disarms the trap.
rollback_done=1
bundle_swapped=0

if ! rm -rf "{bundle}.bak"; then
    echo "[root-update] WARNING: committed update but could not remove backup" >> {work_dir}/vantorel_root_update.log
fi

for gui_uid in $gui_uids; do
    launchctl asuser "$gui_uid" open -a "{bundle}" || true
done

echo "[root-update] Done!" >> {work_dir}/vantorel_root_update.log

rm -rf {work_dir}
)SCRIPT";

// The value passes through debug_quoted, so a line break or control character in it cannot split
// or garble the message. A daemon_plist of "/x", a line feed and "y" is reported as "/x\ny" with a
// visible backslash and n, on one line.
std::string refusal(std::string_view slot, std::string_view value) {
  return fmt::format("[root-update] refusing unsafe update script value for {}: {}", slot,
                     debug_quoted(value));
}

// The set leaves out whatever the shell would act on in an unquoted word: blanks, quotes, $, ;, *,
// backquotes and backslashes. Braces are out too, so a path cannot bring in something that looks
// like a slot token. Adding a character here widens the rule for the six path slots at once, and
// some of those stand unquoted in commands run as root.
bool path_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-';
}

// Spelled out as ASCII ranges instead of std::isalnum, whose answer depends on the locale and
// which is undefined for a negative char. Bytes of accented UTF-8 letters therefore fail here and
// in path_char.
bool alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "/" first, then only path characters, and no ".." component.
bool safe_path(std::string_view value) {
  // The leading slash makes the path independent of the shell's current directory, and it also
  // keeps a value from starting with "-" and being read as an option by mv, chown or rm.
  if (value.empty() || value[0] != '/') return false;
  for (char c : value) {
    if (!path_char(c)) return false;
  }
  // Walks the components between slashes. For "/Library/../etc/x" they are "", "Library" and then
  // "..", which refuses the value. Without this step a path made of permitted characters could
  // still climb out of the directory it seems to name.
  std::size_t start = 0;
  // The test is <= so that the component after the last slash is looked at even when it is empty.
  // It also bounds substr, which throws for a start beyond the size: for "/a/" the last round has
  // start 3, equal to the size, and the next start of 4 ends the loop.
  while (start <= value.size()) {
    // find gives npos when no slash follows, and min turns that into the end of the text. In
    // "/Library/.." the last component starts at 9 and ends at 11, so a trailing ".." is caught as
    // well.
    const std::size_t end = std::min(value.find('/', start), value.size());
    // Compares the whole component, so names that merely contain two dots, such as "a..b", stay
    // valid.
    if (value.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Stricter than safe_path because the script's last command is rm -rf on this value, and its log,
// staged bundle and plist output are written below it. The fixed prefix and the ban on further
// slashes keep it to one directory directly under /tmp.
bool safe_work_dir(std::string_view value) {
  constexpr std::string_view kPrefix = "/tmp/.vantorelupdate-root-";
  // The prefix has 26 characters, so an accepted value has exactly 32. Both a shorter and a longer
  // suffix fail on the size before a character is examined, and starts_with makes the substr below
  // begin right at the suffix.
  if (value.size() != kPrefix.size() + 6 || !value.starts_with(kPrefix)) return false;
  // Letters and digits alone: a dot or slash among the six would change which directory the path
  // means.
  for (char c : value.substr(kPrefix.size())) {
    if (!alnum(c)) return false;
  }
  return true;
}

// Labels stand behind a slash in launchctl targets such as system/{daemon_label} or
// gui/<uid>/{agent_label}. A slash inside the label would add a component to the target, so unlike
// path_char this rule leaves it out. An empty label is refused because the target would then name
// the whole domain, and bootout would act on that.
bool safe_label(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Decimal 32-bit user ids, one space between two of them.
bool safe_uid_list(std::string_view value) {
  // An empty list would leave the script's "for agent_uid in" loops with nothing to do, so the
  // agent checks would succeed without having looked at an agent. At least one id is required.
  if (value.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Cuts at the next space or at the end of the text. In "0  501" the second round starts at 2,
    // where another space stands, so the id is empty and the list is refused; a leading or
    // trailing space fails the same way.
    const std::size_t end = std::min(value.find(' ', start), value.size());
    const std::string_view id = value.substr(start, end - start);
    // Ten digits are enough for 4294967295. The limit also keeps the sum below from overflowing:
    // ten digits give at most 9999999999, far inside 64 bits.
    if (id.empty() || id.size() > 10) return false;
    std::uint64_t number = 0;
    for (char c : id) {
      // Refuses signs and shell characters alike: "-1" fails at its first character and "0;id" at
      // its second.
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length alone does not settle the range. 4294967296 has ten digits as well and is refused
    // here, while 4294967295 passes.
    if (number > 0xFFFFFFFFull) return false;
    // Leaves before start moves past the end, so substr is not called with a start beyond the
    // size. A list that ends in a space does not leave here with success: its last, empty id was
    // already refused above.
    if (end == value.size()) return true;
    start = end + 1;
  }
}

// Picks the rule by slot name. The script puts many values into commands without quotes, so these
// rules, not shell quoting, keep a value one plain word. gui_uids is the exception: its spaces are
// meant to split into the items of the for loops.
bool safe_value(std::string_view slot, std::string_view value) {
  if (slot == "gui_uids") return safe_uid_list(value);
  if (slot == "agent_label" || slot == "daemon_label") return safe_label(value);
  // Leaves the decision to the installer's own check, so that both accept the same names. The name
  // becomes part of /Applications/{app}.app and of the socket paths under /tmp, and it is the
  // process name given to pgrep -x.
  if (slot == "app") return platform::macos::validate_app_name(value).has_value();
  if (slot == "work_dir") return safe_work_dir(value);
  // The remaining slots are the two plists, their two backups, the bundle and the extracted
  // bundle. A slot added without a branch above would be held to the path rule too.
  return safe_path(value);
}

// Lets const values share the one name table in update_script_slot. The cast is sound because that
// function just takes a member's address and writes nothing, and the pointer becomes const again
// on return.
const std::string* slot_value(const UpdateScriptValues& values, std::string_view slot) {
  return update_script_slot(const_cast<UpdateScriptValues&>(values), slot);
}

}  // namespace

// The names are matched exactly, and the pointer leads into v, so it is good no longer than v is.
// A name added to kUpdateScriptSlots needs its line here as well, because update_script_text
// dereferences the result for the listed names without a test.
std::string* update_script_slot(UpdateScriptValues& v, std::string_view slot) {
  if (slot == "agent_plist") return &v.agent_plist;
  // Two things share this name in the script. The slot {gui_uids} is the full checked list of ids,
  // while the shell variable gui_uids starts empty and collects the ids that have the application
  // open, to reopen it after the commit.
  if (slot == "gui_uids") return &v.gui_uids;
  if (slot == "agent_label") return &v.agent_label;
  if (slot == "app") return &v.app;
  if (slot == "daemon_label") return &v.daemon_label;
  if (slot == "daemon_plist") return &v.daemon_plist;
  if (slot == "work_dir") return &v.work_dir;
  // The script also appends to this value: {bundle}.bak holds the old bundle and
  // {bundle}.failed-update a rejected new one, so they sit beside it and are moved by rename. The
  // process checks look under /Applications/{app}.app instead, so app and bundle have to name the
  // same directory.
  if (slot == "bundle") return &v.bundle;
  // The script reads the two backup files during rollback and does not create them. They must
  // exist before it starts, otherwise the cp in the rollback fails and the restoration is logged
  // as failed.
  if (slot == "daemon_plist_backup") return &v.daemon_plist_backup;
  if (slot == "agent_plist_backup") return &v.agent_plist_backup;
  // Copied with ditto to staged.app in the work directory and checked there before the installed
  // bundle is touched, so an incomplete copy ends the run while the old bundle is still in place.
  if (slot == "extracted_bundle") return &v.extracted_bundle;
  // The null result is part of the scan in update_script_text: it marks a brace in the script as
  // ordinary text.
  return nullptr;
}

std::string update_script_template() {
  // Has to be the very first bytes, since the system reads the interpreter from there.
  std::string text = "#!/bin/sh\n";
  // Goes before the body so that what it sets up is in force for the body's commands. The body
  // starts directly with rollback_done=0, without a line break of its own, so the prelude has to
  // end its last line.
  text += port::script_prelude();
  // The shell runs the body from top to bottom: flags and functions come first, then the trap,
  // then the steps that stop and replace things. The trap has to stay ahead of those steps, and
  // capture_stopping_agent_pids ahead of stop_agents, which waits for the captured processes to
  // disappear.
  text += kBody;
  return text;
}

qmz_common::Result<std::string> update_script_text(const UpdateScriptValues& values) {
  // Checks the whole set before building anything, so a caller gets either a complete script or an
  // error. With several bad values, the one listed first in kUpdateScriptSlots is reported.
  for (std::string_view slot : kUpdateScriptSlots) {
    const std::string& value = *slot_value(values, slot);
    if (!safe_value(slot, value)) {
      return std::unexpected(qmz_common::Error(qmz_common::ErrorKind::InvalidInput, refusal(slot, value)));
    }
  }
  // One pass over the template: a token is replaced where it stands, and a value
  // put in is never scanned again.
  const std::string source = update_script_template();
  std::string out;
  // Room for the values on top of the template; it saves reallocations and sets no limit on the
  // length.
  out.reserve(source.size() + 4096);
  std::size_t i = 0;
  while (i < source.size()) {
    if (source[i] == '{') {
      // Takes the nearest closing brace. For "{app}" the name between is "app"; for an awk program
      // it is "print $3; exit", which is no slot.
      const std::size_t close = source.find('}', i + 1);
      if (close != std::string::npos) {
        // A view into source, which therefore must stay unchanged during the loop.
        const std::string_view name(source.data() + i + 1, close - i - 1);
        if (const std::string* value = slot_value(values, name)) {
          out += *value;
          // Jumps behind the closing brace, so the token itself is not copied.
          i = close + 1;
          continue;
        }
      }
    }
    // Copies one character and not the text up to the closing brace, because a real token may lie
    // in between. After "bootstrap_agents() {" the nearest "}" is the one that ends {gui_uids};
    // the name found is no slot, the "{" is copied alone, and the scan reaches {gui_uids} a little
    // later.
    out += source[i];
    ++i;
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, pass the test
  // for less than 0x20 and be escaped. This way UTF-8 text is copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      // Keeps the result unambiguous: a backslash followed by n in the input gives two backslashes
      // and n, while a line feed gives one backslash and n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // 0x7f, the delete character, lies above the printable range and needs its own test.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace libvantorel::updater
