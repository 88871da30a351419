#include "platform/posix/dirs.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/environment.h"

namespace bx::posix {

// The agent thread asks for the folders while the graphics stack may change the environment on
// the main thread: the values come from the environment the process was started with.
Result<std::filesystem::path> home_dir() {
  std::optional<std::string> home = started_environment_value("HOME");
  if (home && !home->empty() && (*home)[0] == '/') return std::filesystem::path(*home);
  if (home) return error("the home folder could not be determined");
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return error("the home folder could not be determined");
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  std::optional<std::string> xdg = started_environment_value("XDG_DATA_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return std::filesystem::path(*xdg) / identifier;
  auto home = home_dir();
  if (!home) return home.error();
  return *home / ".local" / "share" / identifier;
}

Result<std::filesystem::path> executable_dir() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return error(os_error_text(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return std::filesystem::path(buf).parent_path();
}

}  // namespace bx::posix
