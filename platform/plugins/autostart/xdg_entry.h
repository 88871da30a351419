// The XDG autostart desktop entry, which desktops that follow the XDG autostart rules start at
// login.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plugins/autostart.h"
#include "platform/result.h"

namespace bx {

// The switch of the desktop entry (see make_system_autostart). Its refresh keeps everything else
// in the entry as it stands (its other arguments, keys, groups and comments, among them what
// turned it off or delays it): only the program's path in Exec changes, and an entry without an
// Exec key is written anew as enable writes it.
Result<std::unique_ptr<LoginEntry>> make_xdg_autostart(std::string name,
                                                       std::vector<std::string> args);

// $XDG_CONFIG_HOME/autostart/<name>.desktop when XDG_CONFIG_HOME is absolute, else
// <home>/.config/autostart/<name>.desktop.
Result<std::filesystem::path> xdg_autostart_path(std::string_view name);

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
