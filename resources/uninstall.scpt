-- Stops the daemon and removes both launchd property lists. This text is rewritten
-- for the installed application, then run by osascript. Each command ends with ";",
-- so one failure does not stop the next.
on run
	set daemon_plist to quoted form of "/Library/LaunchDaemons/com.quendal.Vantorel_service.plist"
	set agent_plist to quoted form of "/Library/LaunchAgents/com.quendal.Vantorel_server.plist"
	set sh to "launchctl unload -w " & daemon_plist & ";" & "/bin/rm " & daemon_plist & ";" & "/bin/rm " & agent_plist & ";"
	do shell script sh with prompt "Vantorel wants to unload daemon" with administrator privileges
end run
