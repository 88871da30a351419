// The Unix-domain socket at which a later launch meets the running instance: the address that
// its path makes, and the check that both ends make of each other. Each end checks that the other
// is a process of the same user, whatever the socket's folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>

#include "platform/result.h"

namespace bx::single_instance {

// The address of the socket at the path; an error text when the path is too long for one.
Result<sockaddr_un> socket_address(const std::filesystem::path& path);

// The path is short enough for a socket address.
bool fits_socket_address(const std::filesystem::path& p);

// The user of the process at the other end of a connected socket (the listener's as it called
// listen, the client's as it called connect) is this process's user.
bool peer_is_us(int fd);

}  // namespace bx::single_instance
