#include "platform/console.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace bx::console {
namespace {

constexpr size_t kFlushThreshold = 64 * 1024;

struct Console {
  std::mutex mutex;
  std::string buffer;
  int fd = STDOUT_FILENO;
};

Console& instance() {
  static Console* c = new Console;  // never destroyed: detached threads may print at exit
  return *c;
}

void write_all(int fd, std::string& buffer) {
  const char* p = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A closed standard output loses the lines, nothing more (the process ignores SIGPIPE).
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  buffer.clear();
}

}  // namespace

void print_line(std::string_view line) {
  Console& c = instance();
  std::lock_guard lock(c.mutex);
  c.buffer.append(line);
  c.buffer.push_back('\n');
  write_all(c.fd, c.buffer);
}

void print_line_buffered(std::string_view prefix, std::string_view line) {
  Console& c = instance();
  std::lock_guard lock(c.mutex);
  c.buffer.append(prefix);
  c.buffer.append(line);
  c.buffer.push_back('\n');
  if (c.buffer.size() >= kFlushThreshold) write_all(c.fd, c.buffer);
}

void flush() {
  Console& c = instance();
  std::lock_guard lock(c.mutex);
  if (!c.buffer.empty()) write_all(c.fd, c.buffer);
}

void set_fd(int fd) {
  Console& c = instance();
  std::lock_guard lock(c.mutex);
  if (!c.buffer.empty()) write_all(c.fd, c.buffer);
  c.fd = fd;
}

}  // namespace bx::console
