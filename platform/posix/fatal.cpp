#include "platform/posix/fatal.h"

#include <errno.h>
#include <locale.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/posix/io.h"
#include "platform/result.h"

namespace bx {

std::string os_error_text(int err) {
  // The texts go into page scripts and logs that must be UTF-8. The process's own locale (which
  // the toolkit takes from the environment) would translate them, in its own encoding, so they
  // come from the C locale: the same English ASCII in every environment.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (c_locale == locale_t(0)) return "os error " + std::to_string(err);
  return std::string(::strerror_l(err, c_locale)) + " (os error " + std::to_string(err) + ")";
}

void fatal(const std::string& message) { throw FatalError(message); }

namespace {

// One line at a time, even past the pipe's atomic size. Never destroyed: detached threads may
// report at exit.
struct ErrorOutput {
  std::mutex mutex;
  std::condition_variable free;
  bool busy = false;
};

ErrorOutput& error_output() {
  static ErrorOutput* out = new ErrorOutput;
  return *out;
}

std::atomic<std::chrono::milliseconds::rep> error_line_limit_ms{ERROR_LINE_LIMIT.count()};

// Writes until done, the deadline or a failure; the descriptor is waited for with poll, so that
// an output nobody reads cannot hold the caller past the deadline.
void write_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, posix::poll_timeout_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    // Room for at least this much once poll says so (for a pipe), so the write returns at once.
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), size_t{PIPE_BUF}));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_error_line_limit(std::chrono::milliseconds limit) {
  error_line_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

void print_error_line(std::string_view line) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(error_line_limit_ms.load(std::memory_order_relaxed));
  ErrorOutput& out = error_output();
  {
    std::unique_lock lock(out.mutex);
    // Behind a line that is stuck itself, this one is dropped at the deadline.
    if (!out.free.wait_until(lock, deadline, [&] { return !out.busy; })) return;
    out.busy = true;
  }
  std::string text(line);
  text.push_back('\n');
  write_until(STDERR_FILENO, text, deadline);
  {
    std::lock_guard lock(out.mutex);
    out.busy = false;
  }
  out.free.notify_one();
}

void run_thread_body(const char* thread_name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    print_error_line(std::string("thread '") + thread_name +
                     "' ended on a fatal error: " + e.what());
  } catch (...) {
    print_error_line(std::string("thread '") + thread_name + "' ended on a fatal error");
  }
}

}  // namespace bx
