// The text resources the service carries: the launchd property-list templates of
// the daemon and the agent, and the install, uninstall and update scripts that the
// product's other programs run through osascript (the service only carries those).
// Built from the files of the source tree's resources directory into the executable.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace libvantorel::platform::macos {

struct EmbeddedResource {
  std::string_view name;
  std::span<const unsigned char> contents;
};

// "agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt", "update.scpt".
extern const std::array<EmbeddedResource, 5> EMBEDDED_RESOURCES;

// The contents of the entry with exactly this name.
std::optional<std::span<const unsigned char>> embedded_resource(std::string_view name);

}  // namespace libvantorel::platform::macos
