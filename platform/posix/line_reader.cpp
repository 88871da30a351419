#include "platform/posix/line_reader.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "platform/posix/io.h"

namespace bx::posix {
namespace {

constexpr size_t kReadBufferSize = 8192;

}  // namespace

bool read_lines(int fd, const Fd* watched, size_t max_line, std::chrono::milliseconds linger,
                const LineHandlers& handlers) {
  using Clock = std::chrono::steady_clock;
  const auto& on_piece = handlers.on_piece;
  const auto& after_read = handlers.after_read;
  LineSplitter splitter(max_line);
  char buf[kReadBufferSize];
  const bool watch_exit = watched != nullptr && watched->valid();
  bool ended = false;
  Clock::time_point linger_until;
  bool draining = false;
  size_t drain_left = 0;
  bool ok = true;
  bool more_waiting = false;  // the descriptor held more bytes after the last read
  int reads_unpolled = 0;
  for (;;) {
    size_t want = sizeof buf;
    // While bytes are known to be waiting a read cannot block, so poll is asked only now and
    // then: often enough to see the process's end while something else keeps the pipe full.
    if (watch_exit && !draining && (!more_waiting || ++reads_unpolled >= 64)) {
      reads_unpolled = 0;
      pollfd fds[2] = {{fd, POLLIN, 0}, {watched->get(), POLLIN, 0}};
      int timeout = -1;
      if (ended) {
        timeout = poll_timeout_until(linger_until);
      }
      int r = ::poll(fds, ended ? 1 : 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ok = false;
        break;
      }
      if (!ended && (fds[1].revents & POLLIN) != 0) {
        ended = true;
        linger_until = Clock::now() + linger;
      }
      if (ended && Clock::now() >= linger_until) {
        int waiting = 0;
        draining = true;
        drain_left =
            ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
      } else if (fds[0].revents == 0) {
        continue;
      }
    }
    if (draining) {
      if (drain_left == 0) break;
      want = std::min(want, drain_left);
    }
    ssize_t n = read_some(fd, buf, want);
    if (n < 0) {
      ok = false;  // lines read before the failure still count
      break;
    }
    if (n == 0) break;
    if (draining) drain_left -= static_cast<size_t>(n);
    if (!splitter.feed(buf, buf + n, on_piece)) {
      after_read(false);
      return true;
    }
    // A full buffer suggests more is waiting; ask the descriptor rather than guess, so that a
    // pause in the writer's output never holds lines back.
    int waiting = 0;
    more_waiting = n == static_cast<ssize_t>(sizeof buf) && ::ioctl(fd, FIONREAD, &waiting) == 0 &&
                   waiting > 0;
    if (!after_read(more_waiting)) return true;
  }
  splitter.finish(on_piece);
  after_read(false);
  return ok;
}

}  // namespace bx::posix
