#include "platform/plugins/single_instance/client.h"

#include <errno.h>
#include <poll.h>

#include "platform/plugins/single_instance/hand_over.h"
#include "platform/plugins/single_instance/socket.h"
#include "platform/posix/fd.h"
#include "platform/posix/io.h"

namespace bx::single_instance {

using posix::Fd;

bool deliver_once(const sockaddr_un& addr, std::string_view message,
                  std::chrono::steady_clock::time_point deadline) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return false;
  // A full backlog gives EAGAIN at once on a non-blocking Unix socket; a blocking connect could
  // wait for ever on a stuck instance.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  // Whoever listens there must be this user: another account must not learn this launch's
  // folder and arguments.
  if (!peer_is_us(s.get())) return false;
  size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(s.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{s.get(), POLLOUT, 0};
      if (::poll(&p, 1, posix::poll_timeout_until(deadline)) == 0) return false;
      continue;
    }
    return false;
  }
  ::shutdown(s.get(), SHUT_WR);
  for (;;) {
    char ack = 0;
    ssize_t n = posix::read_some(s.get(), &ack, 1);
    if (n == 1 && ack == kAck) return true;
    if (n >= 0) return false;  // closed without taking the hand-over
    if (errno != EAGAIN) return false;
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, posix::poll_timeout_until(deadline)) == 0) return false;
  }
}

}  // namespace bx::single_instance
