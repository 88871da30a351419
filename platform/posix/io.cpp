/*
 * Wraps read, write, nanosleep and poll timeouts in the retry loops their callers need: each call
 * restarts after EINTR, write_all also resumes after partial writes and polls a full non-blocking
 * descriptor, and poll_timeout_until turns a steady-clock deadline into poll's milliseconds.
 */
#include "platform/posix/io.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace bx::posix {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever opened it (some launchers and terminals do
      // that to standard output) is full for now, not failed: wait until it takes more.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return error(os_error_text(errno));
      continue;
    }
    if (n < 0) return error(os_error_text(errno));
    if (n == 0) return error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ssize_t read_some(int fd, void* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

void sleep_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  // Split into whole seconds and the nanosecond remainder timespec expects: 1.5 s gives {1,
  // 500000000}.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec left{static_cast<time_t>(seconds.count()),
                static_cast<long>((duration - seconds).count())};
  // nanosleep writes the unslept remainder back into left, so each retry sleeps only what is left.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int poll_timeout_until(std::chrono::steady_clock::time_point deadline) {
  return poll_timeout_until(deadline, std::chrono::steady_clock::now());
}

int poll_timeout_until(std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point now) {
  // Rounded up, 1.2 ms left gives 2; a passed deadline gives a negative count that the clamp turns
  // into 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace bx::posix
