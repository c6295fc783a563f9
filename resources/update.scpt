-- Updates the installed application from a disk image (with its SHA-256) or from a
-- bundle directory (no hash), with rollback. This text is rewritten for the installed
-- application, then run by osascript with the handler's arguments. The shell text
-- below gets every argument as a positional parameter, so none is ever parsed as
-- shell code: $1 user, $2 cur_pid, $3 source_path, $4 expected_sha256.
on run {user, cur_pid, source_path, expected_sha256}
	set sh to "
set -e
user=\"$1\"; cur_pid=\"$2\"; source_path=\"$3\"; expected_sha256=\"$4\"
agent_plist='/Library/LaunchAgents/com.quendal.Vantorel_server.plist'
daemon_plist='/Library/LaunchDaemons/com.quendal.Vantorel_service.plist'
bundle='/Applications/Vantorel.app'
app_name='Vantorel'
daemon_label='com.quendal.Vantorel_service'
daemon_socket='/tmp/Vantorel-service/ipc_service'
ready_attempts=30
plist_attempts=60
transaction_started=0; transaction_committed=0; bundle_backed_up=0; bundle_swapped=0
private_dir=''; mount_dir=''; attached=0; uid=''
daemon_existed=0; agent_existed=0

stop_jobs() {
	if [ -n \"$uid\" ]; then
		launchctl bootout \"gui/$uid\" \"$agent_plist\" 2>/dev/null || launchctl bootout \"user/$uid\" \"$agent_plist\" 2>/dev/null || launchctl unload -w \"$agent_plist\" 2>/dev/null || true
	else
		launchctl unload -w \"$agent_plist\" 2>/dev/null || true
	fi
	launchctl unload -w \"$daemon_plist\" 2>/dev/null || true
}

agent_label() { basename \"$agent_plist\" .plist; }

start_agent() {
	if [ -n \"$uid\" ]; then
		launchctl bootstrap \"gui/$uid\" \"$agent_plist\" 2>/dev/null || launchctl bootstrap \"user/$uid\" \"$agent_plist\" 2>/dev/null || launchctl load -w \"$agent_plist\"
	else
		launchctl load -w \"$agent_plist\"
	fi
}

job_running() {
	launchctl print \"$1\" 2>/dev/null | awk '{ gsub(/^[ \\t]+|[ \\t]+$/, \"\"); if ($0 == \"state = running\") found = 1 } END { exit !found }'
}

socket_open() { [ -S \"$1\" ] && /usr/sbin/lsof -a -U -- \"$1\" >/dev/null 2>&1; }

daemon_ready() { job_running \"system/$daemon_label\" && socket_open \"$daemon_socket\"; }

agent_ready() {
	agent_socket=\"/tmp/Vantorel-$uid/ipc\"
	if [ -n \"$uid\" ]; then
		{ job_running \"gui/$uid/$(agent_label)\" || job_running \"user/$uid/$(agent_label)\" || job_running \"system/$(agent_label)\"; } && socket_open \"$agent_socket\"
	else
		job_running \"system/$(agent_label)\"
	fi
}

wait_ready() {
	for i in $(seq 1 \"$ready_attempts\"); do
		if \"$1\"; then return 0; fi
		sleep 1
	done
	return 1
}

write_new_plists() {
	\"$bundle/Contents/MacOS/service\" --write-plists &
	writer=$!
	for i in $(seq 1 \"$plist_attempts\"); do
		if ! kill -0 \"$writer\" 2>/dev/null; then
			wait \"$writer\"
			return $?
		fi
		sleep 1
	done
	kill -TERM \"$writer\" 2>/dev/null || true
	sleep 1
	kill -KILL \"$writer\" 2>/dev/null || true
	wait \"$writer\" 2>/dev/null || true
	return 124
}

rollback() {
	status=$?
	trap - EXIT
	set +e
	failed=0
	if [ \"$transaction_started\" = 1 ] && [ \"$transaction_committed\" != 1 ]; then
		stop_jobs
		if [ \"$bundle_backed_up\" = 1 ]; then
			if [ -e \"$old_bundle\" ]; then
				rm -rf \"$bundle\" && mv \"$old_bundle\" \"$bundle\" || failed=1
			else
				failed=1
			fi
		elif [ \"$bundle_swapped\" = 1 ]; then
			rm -rf \"$bundle\" || failed=1
		fi
		if [ \"$daemon_existed\" = 1 ]; then cp -p \"$private_dir/daemon.plist\" \"$daemon_plist\" || failed=1; else rm -f \"$daemon_plist\" || failed=1; fi
		if [ \"$agent_existed\" = 1 ]; then cp -p \"$private_dir/agent.plist\" \"$agent_plist\" || failed=1; else rm -f \"$agent_plist\" || failed=1; fi
		launchctl load -w \"$daemon_plist\" || failed=1
		start_agent || failed=1
		if [ \"$failed\" = 1 ]; then status=1; fi
	fi
	if [ \"$failed\" = 0 ]; then
		cleanup_failed=0
		if [ \"$attached\" = 1 ]; then /usr/bin/hdiutil detach \"$mount_dir\" -force || cleanup_failed=1; fi
		if [ -n \"$staged_bundle\" ]; then rm -rf \"$staged_bundle\" || cleanup_failed=1; fi
		if [ -n \"$private_dir\" ]; then rm -rf \"$private_dir\" || cleanup_failed=1; fi
		if [ \"$cleanup_failed\" = 1 ]; then
			if [ \"$transaction_committed\" = 1 ]; then echo UPDATE_CLEANUP_FAILED_AFTER_COMMIT; else status=1; fi
		fi
	fi
	exit \"$status\"
}
staged_bundle=''; old_bundle=''
trap rollback EXIT

# 1. Source check.
if [ -n \"$expected_sha256\" ]; then [ -f \"$source_path\" ]; else [ -d \"$source_path\" ]; fi

# 2. Verified copy.
private_dir=$(/usr/bin/mktemp -d /tmp/.vantorelupdate-verified.XXXXXX)
chmod 0700 \"$private_dir\"
verified=\"$private_dir/Vantorel.app\"
if [ -n \"$expected_sha256\" ]; then
	image=\"$private_dir/update.dmg\"
	cp \"$source_path\" \"$image\"
	chown root:wheel \"$image\"
	chmod 0400 \"$image\"
	actual=$(/usr/bin/env -i /usr/bin/shasum -a 256 \"$image\" | awk '{print $1}')
	if [ \"$actual\" != \"$expected_sha256\" ]; then echo 'Update DMG SHA256 mismatch' >&2; exit 1; fi
	mount_dir=\"$private_dir/mount\"
	mkdir \"$mount_dir\"
	/usr/bin/hdiutil attach -readonly -nobrowse -mountpoint \"$mount_dir\" \"$image\"
	attached=1
	/usr/bin/ditto \"$mount_dir/Vantorel.app\" \"$verified\"
	/usr/bin/hdiutil detach \"$mount_dir\" -force
	attached=0
	rm -f \"$image\"
else
	/usr/bin/ditto \"$source_path\" \"$verified\"
fi
chown -R root:wheel \"$verified\"
chmod -R go-w \"$verified\"

# 3. Identity check.
installed_id=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$bundle/Contents/Info.plist\" 2>/dev/null || true)
verified_id=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$verified/Contents/Info.plist\" 2>/dev/null || true)
if [ -z \"$installed_id\" ] || [ -z \"$verified_id\" ] || [ \"$installed_id\" != \"$verified_id\" ]; then
	echo 'Update app bundle identifier mismatch' >&2
	exit 1
fi

# 4. The user's id.
uid=$(id -u \"$user\" 2>/dev/null || true)

# 5. Swap paths.
staged_bundle=\"$bundle.new.$$\"
old_bundle=\"$bundle.old.$$\"
rm -rf \"$staged_bundle\" \"$old_bundle\"

# 6. Back up the property lists.
if [ -e \"$daemon_plist\" ]; then cp -p \"$daemon_plist\" \"$private_dir/daemon.plist\"; daemon_existed=1; fi
if [ -e \"$agent_plist\" ]; then cp -p \"$agent_plist\" \"$private_dir/agent.plist\"; agent_existed=1; fi

# 7. Stage.
ditto \"$verified\" \"$staged_bundle\"
chown -R root:wheel \"$staged_bundle\"
chmod -R go-w \"$staged_bundle\"
xattr -r -d com.apple.quarantine \"$staged_bundle\" 2>/dev/null || true

# 8.
transaction_started=1

# 9. Stop agent and daemon.
stop_jobs

# 10. End the application's processes, the caller spared.
for pid in $(pgrep -x \"$app_name\" || true); do
	if [ \"$pid\" != \"$cur_pid\" ]; then kill -9 \"$pid\" 2>/dev/null || true; fi
done

# 11. Swap the bundles.
if [ -e \"$bundle\" ]; then mv \"$bundle\" \"$old_bundle\"; bundle_backed_up=1; fi
mv \"$staged_bundle\" \"$bundle\"
bundle_swapped=1

# 12. Property lists of the new release.
write_new_plists

# 13. Daemon.
launchctl load -w \"$daemon_plist\"
wait_ready daemon_ready

# 14. Agent.
start_agent
if [ -n \"$uid\" ]; then
	launchctl kickstart -k \"gui/$uid/$(agent_label)\" 2>/dev/null || launchctl kickstart -k \"user/$uid/$(agent_label)\" 2>/dev/null || true
fi
wait_ready agent_ready

# 15. Both once more.
daemon_ready
agent_ready

# 16. Commit.
transaction_committed=1
rm -rf \"$old_bundle\" || echo UPDATE_CLEANUP_FAILED_AFTER_COMMIT
"
	set args to quoted form of user & " " & quoted form of cur_pid & " " & quoted form of source_path & " " & quoted form of expected_sha256
	do shell script "/bin/sh -c " & quoted form of sh & " update " & args with prompt "Vantorel wants to update itself" with administrator privileges
end run
