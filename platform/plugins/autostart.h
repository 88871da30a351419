// Start at login: one entry file per user that the system reads when the user logs in. On macOS
// that is a launch agent (a property list in ~/Library/LaunchAgents), on Linux an XDG autostart
// desktop entry. The switch is on exactly while the file exists.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace bx {

// The switch of one entry file, which also keeps an existing entry pointing at this program.
class LoginEntry : public Autostart {
 public:
  // When the entry exists but starts another program than this one (the program was moved or
  // renamed since it was written, so nothing would start at login), points it here. A desktop
  // entry keeps everything else as it stands (its other arguments, keys, groups and comments,
  // among them what turned it off or delays it): only the program's path in Exec changes, and
  // an entry without an Exec key is written anew as enable writes it. A launch agent that starts
  // another command than enable's is written anew. True when it was rewritten, atomically; a
  // missing entry stays missing.
  virtual Result<bool> refresh() = 0;
};

// Each resolves the canonical path of the running executable when it is made; a failure to
// resolve it is an error. `name` is the display name, which also names the entry file, and
// `args` are the arguments that follow the executable at login. The entry's folder is looked up
// anew on every call, so a change of HOME or XDG_CONFIG_HOME takes effect at once.
Result<std::unique_ptr<LoginEntry>> make_launch_agent_autostart(std::string name,
                                                                std::vector<std::string> args);
Result<std::unique_ptr<LoginEntry>> make_xdg_autostart(std::string name,
                                                       std::vector<std::string> args);
// The mechanism of the system the program is built for: the launch agent on macOS, the XDG
// autostart entry elsewhere.
Result<std::unique_ptr<LoginEntry>> make_system_autostart(std::string name,
                                                          std::vector<std::string> args);

// <home>/Library/LaunchAgents/<name>.plist; the home folder is $HOME, else the user database's.
Result<std::filesystem::path> launch_agent_path(std::string_view name);

// $XDG_CONFIG_HOME/autostart/<name>.desktop when XDG_CONFIG_HOME is absolute, else
// <home>/.config/autostart/<name>.desktop.
Result<std::filesystem::path> xdg_autostart_path(std::string_view name);

// The launch agent's property list: label `name`, program arguments `command`, run at load.
// Fails when a text holds something an XML document cannot carry (bytes that are not UTF-8,
// control characters other than tab, line feed and carriage return).
Result<std::string> launch_agent_plist(std::string_view name,
                                       const std::vector<std::string>& command);

// The value of a desktop entry's Exec key that runs `command` (the program, then its arguments)
// as given: quoted where needed, then escaped as a string value. Fails on bytes that are not
// UTF-8, on control characters other than tab, line feed and carriage return, and on a program
// path that contains "%": GLib's launchers look the program up before they turn "%%" back into
// "%", so no spelling of such a path is both found and started.
Result<std::string> desktop_entry_exec(const std::vector<std::string>& command);

// The whole autostart desktop entry for `name` running `command`.
Result<std::string> xdg_autostart_entry(std::string_view name,
                                        const std::vector<std::string>& command);

}  // namespace bx
