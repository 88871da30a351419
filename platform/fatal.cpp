#include "platform/fatal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/result.h"

namespace bx {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the text (perhaps not in buf).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

void fatal(const std::string& message) { throw FatalError(message); }

void print_error_line(std::string_view line) {
  static std::mutex mutex;  // one line at a time, even past the pipe's atomic size
  std::lock_guard lock(mutex);
  std::string out(line);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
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
