#include "platform/plugins/single_instance/folders.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plugins/single_instance/socket.h"
#include "platform/posix/environment.h"

namespace bx::single_instance {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

std::string socket_file(std::string_view identifier) { return std::string(identifier) + ".sock"; }

bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0077) == 0;
}

// The runtime folder is used only when it is what it should be, the user's own and private: the
// variable may be stale or mistaken, and name a folder that another account controls. Without
// the variable (a plain shell, su or cron) the user's usual runtime folder is taken, where the
// desktop session's instance listens.
std::optional<fs::path> runtime_folder(std::string_view identifier) {
  const auto xdg = posix::started_environment_value("XDG_RUNTIME_DIR");
  const fs::path runtime = xdg && xdg->starts_with('/')
                               ? fs::path(*xdg)
                               : fs::path("/run/user") / std::to_string(::geteuid());
  if (private_folder(runtime) && fits_socket_address(runtime / socket_file(identifier))) {
    return runtime;
  }
  return std::nullopt;
}

Result<fs::path> make_fresh_folder(std::string_view identifier) {
  const auto tmp = posix::started_environment_value("TMPDIR");
  const fs::path base = tmp && tmp->starts_with('/') ? fs::path(*tmp) : fs::path("/tmp");
  std::string name = (base / (std::string(identifier) + "-XXXXXX")).native();
  if (::mkdtemp(name.data()) == nullptr) {
    return error("cannot create a private folder in " + quoted(base) + ": " + os_error_text(errno));
  }
  const fs::path dir(name);
  // mkdtemp leaves the mode to the file-creation mask, which may take the owner's rights too.
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    ::rmdir(dir.c_str());
    return error("cannot make the folder " + quoted(dir) + " private: " + os_error_text(err));
  }
  if (!fits_socket_address(dir / socket_file(identifier))) {
    ::rmdir(dir.c_str());
    return error("the single-instance socket path is too long: " +
                 quoted(dir / socket_file(identifier)));
  }
  return dir;
}

}  // namespace bx::single_instance
