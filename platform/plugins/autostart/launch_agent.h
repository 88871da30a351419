// The launch agent, the entry file through which macOS starts a program at login: a property list
// in ~/Library/LaunchAgents, run at load. This Linux program never writes one: only the tests of
// the switch that the mechanisms share build it (bx_launch_agent).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins/autostart.h"
#include "platform/result.h"

namespace bx {

// The switch of the launch agent (see make_system_autostart). Its refresh writes the agent anew
// when it starts another command than enable's.
Result<std::unique_ptr<LoginEntry>> make_launch_agent_autostart(std::string name,
                                                                std::vector<std::string> args);

// <home>/Library/LaunchAgents/<name>.plist; the home folder is $HOME, else the user database's.
Result<std::filesystem::path> launch_agent_path(std::string_view name);

// The launch agent's property list: label `name`, program arguments `command`, run at load.
// Fails when a text holds something an XML document cannot carry (bytes that are not UTF-8,
// control characters other than tab, line feed and carriage return).
Result<std::string> launch_agent_plist(std::string_view name,
                                       const std::vector<std::string>& command);

}  // namespace bx
