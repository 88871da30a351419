// Where the socket and the stand-in lock live.
//
// The socket folder is the runtime folder when it is the user's own and private; otherwise a
// folder made for this instance alone under the temporary folder, with a name nobody can know
// beforehand (the lock's record says where it is), removed when the instance ends. Nothing is
// kept under a fixed name in a folder that other accounts may write to, so no other account can
// make a start fail by taking a name first. Without a data folder the lock itself has to be where
// every launch looks, so a start with neither a data folder nor a usable runtime folder fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace bx::single_instance {

// A path as the plug-in's texts show it, in double quotes.
std::string quoted(const std::filesystem::path& p);

// The file name of the socket for the identifier (or for one of its numbered names).
std::string socket_file(std::string_view identifier);

// A folder that only this user can reach: a real folder (not a link), owned by the user, with no
// permission for the group or others.
bool private_folder(const std::filesystem::path& dir);

// The runtime folder ($XDG_RUNTIME_DIR when absolute, else /run/user/<uid>, as the process was
// started) when it is a private folder of this user and the identifier's socket path in it fits a
// socket address; none otherwise.
std::optional<std::filesystem::path> runtime_folder(std::string_view identifier);

// A new folder that only this user can reach, under $TMPDIR (when absolute) or /tmp. Its name is
// drawn at random when it is made: another account can neither have made it first nor foresee
// it, and whoever needs to find it reads the lock's record.
Result<std::filesystem::path> make_fresh_folder(std::string_view identifier);

}  // namespace bx::single_instance
