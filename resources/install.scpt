-- Installs the launchd property lists and (re)starts the daemon. This text is
-- rewritten for the installed application, then run by osascript with the
-- handler's arguments: the daemon list, the agent list and a login name.
-- Every argument reaches the shell quoted, written with printf '%s'.
on run {daemon_file, agent_file, user}
	set daemon_plist to "/Library/LaunchDaemons/com.quendal.Vantorel_service.plist"
	set agent_plist to "/Library/LaunchAgents/com.quendal.Vantorel_server.plist"
	set prefs to "Library/Preferences/com.quendal.Vantorel/"
	set user_prefs to "/Users/" & user & "/" & prefs
	set root_prefs to "/var/root/" & prefs

	set sh1 to "printf '%s' " & quoted form of daemon_file & " > " & quoted form of daemon_plist & " && chown root:wheel " & quoted form of daemon_plist & ";"
	set sh2 to "printf '%s' " & quoted form of agent_file & " > " & quoted form of agent_plist & " && chown root:wheel " & quoted form of agent_plist & ";"
	set sh3 to "cp -rf " & quoted form of (user_prefs & "Vantorel.toml") & " " & quoted form of root_prefs & ";"
	set sh4 to "cp -rf " & quoted form of (user_prefs & "Vantorel2.toml") & " " & quoted form of root_prefs & ";"
	set sh5 to "launchctl bootout system/com.quendal.Vantorel_service 2>/dev/null || launchctl unload -w " & quoted form of daemon_plist & " 2>/dev/null || true;" & " launchctl bootstrap system " & quoted form of daemon_plist & " || launchctl load -w " & quoted form of daemon_plist & ";"

	do shell script sh1 & sh2 & sh3 & sh4 & sh5 with prompt "Vantorel wants to install daemon and agent" with administrator privileges
end run
