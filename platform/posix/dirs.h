// The program's folders on Linux.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace bx::posix {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// <home>/.local/share/<identifier>; the home folder is $HOME, else the user database's entry.
// The variables are those the process was started with (started_environment).
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace bx::posix
