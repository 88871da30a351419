// The user's and the program's folders on Linux.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace bx::posix {

// The variables below are those the process was started with (started_environment).

// $HOME when it is an absolute path, else, when HOME is not set at all, the user database's entry.
// A HOME that is set but empty or relative is refused: guessing another folder would put files
// where the user does not look for them.
Result<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// <home_dir()>/.local/share/<identifier>.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace bx::posix
