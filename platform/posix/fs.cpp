#include "platform/posix/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/posix/fd.h"
#include "platform/posix/io.h"

namespace bx::posix {

Result<struct stat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error(os_error_text(errno));
  return st;
}

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The shell's folders hold its configuration and the agent's credentials: private to the user.
constexpr mode_t kNewDirMode = 0700;
constexpr mode_t kNewFileMode = 0600;

Status make_dirs(const std::filesystem::path& path) {
  if (path.empty() || is_dir(path)) return {};
  if (::mkdir(path.c_str(), kNewDirMode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      Status s = make_dirs(parent);
      if (!s) return s;
      if (::mkdir(path.c_str(), kNewDirMode) == 0) return {};
      err = errno;
    }
  }
  // Another process may have made it meanwhile.
  if (is_dir(path)) return {};
  return error(os_error_text(err));
}

// The folder's status, or the refusal of a folder that another account owns. Like the system's
// texts, the refusal leaves naming the folder to the caller.
Result<struct stat> own_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error(os_error_text(errno));
  if (st.st_uid != ::geteuid()) {
    return error("the folder belongs to another account (uid " + std::to_string(st.st_uid) + ")");
  }
  return st;
}

}  // namespace

Status create_dir_all(const std::filesystem::path& path) {
  if (Status s = make_dirs(path); !s) return s;
  if (path.empty()) return {};
  if (auto st = own_folder(path); !st) return st.error();
  return {};
}

Status create_private_dir(const std::filesystem::path& path) {
  if (Status s = make_dirs(path); !s) return s;
  auto st = own_folder(path);
  if (!st) return st.error();
  const mode_t mode = st->st_mode & 07777;
  if ((mode & 0077) != 0 && ::chmod(path.c_str(), mode & ~mode_t{0077}) != 0) {
    return error(os_error_text(errno));
  }
  return {};
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd;
  for (;;) {
    // Owner-only from its creation on: a later chmod would leave a moment in which others can
    // open it.
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
    if (raw >= 0) {
      fd = Fd(raw);
      break;
    }
    if (errno != EINTR) return error(os_error_text(errno));
  }
  if (Status s = write_all(fd.get(), bytes); !s) return s;
  int raw = fd.release();
  if (::close(raw) != 0 && errno != EINTR) return error(os_error_text(errno));
  return {};
}

Status set_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return error(os_error_text(errno));
  return {};
}

}  // namespace bx::posix
