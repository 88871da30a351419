#include "platform/fatal.h"

#include <errno.h>
#include <locale.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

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
