/*
 * Turns a path into a Unix-domain socket address, and checks that the process at the other end of
 * a connected socket runs as this process's effective user.
 */
#include "platform/plugins/single_instance/socket.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/plugins/single_instance/folders.h"

namespace bx::single_instance {

namespace fs = std::filesystem;

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The path needs one byte to spare, so that the zeroed address still ends in a null after the
  // copy.
  if (p.size() >= sizeof addr.sun_path) {
    return error("the single-instance socket path is too long: " + quoted(path));
  }
  std::copy(p.begin(), p.end(), addr.sun_path);
  return addr;
}

bool fits_socket_address(const fs::path& p) {
  return p.native().size() < sizeof(sockaddr_un{}.sun_path);
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED is a Linux socket option.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace bx::single_instance
