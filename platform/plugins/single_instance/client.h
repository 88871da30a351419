// A later launch delivering its hand-over to the running instance.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string_view>

namespace bx::single_instance {

// One attempt to connect, send the message and read the acknowledgement: true once the running
// instance took the hand-over. Whatever else happens (nobody listening yet, or not there any more,
// the listener going away, or not answering in time) a retry may cure.
bool deliver_once(const sockaddr_un& addr, std::string_view message,
                  std::chrono::steady_clock::time_point deadline);

}  // namespace bx::single_instance
