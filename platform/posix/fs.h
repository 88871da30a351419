// File operations whose failures carry the system's text, "{description} (os error {n})", and the
// rule for a name that has to stay one entry of its folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace bx::posix {

// The name is one entry of a folder, never a path of its own: not empty, not "." or "..", and
// with no "/" and no NUL byte.
inline bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// stat(2), following symbolic links.
Result<struct stat> stat_path(const std::filesystem::path& path);

// Creates the directory and every missing parent, each private to the user (mode 0700 before the
// file-creation mask). A directory that exists already is no failure and keeps its mode, unless
// another account owns it (followed through symbolic links): whoever owns a folder can put
// anything into it, so nothing of this user's may go there. Parents that exist are not examined
// (a shared folder such as /tmp may hold the user's own).
Status create_dir_all(const std::filesystem::path& path);

// create_dir_all, then takes the group's and others' permissions away from the directory (from
// the one a symbolic link leads to), so that it is private however it came to be there.
Status create_private_dir(const std::filesystem::path& path);

// Creates or truncates the file and writes all bytes. A new file is private to the user (mode
// 0600 before the mask) from the start; an existing one keeps its mode. A file already created
// stays after a failure, perhaps incomplete. A write that stores no byte fails with "failed to
// write whole buffer": the system reports no error for it.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

Status set_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace bx::posix
