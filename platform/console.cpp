#include "platform/console.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/io.h"

namespace bx::console {
namespace {

// Buffered lines are written once this many bytes wait, or at the next flush.
constexpr size_t kFlushThreshold = 64 * 1024;

struct Console {
  std::mutex mutex;
  std::condition_variable work;      // the writer waits here for lines to write
  std::condition_variable progress;  // the writer took lines out of the buffer or wrote them
  std::string buffer;                // appended, not yet taken by the writer
  int fd = STDOUT_FILENO;
  bool write_requested = false;  // write the buffer even below the threshold
  bool writer_started = false;
  // Bytes ever appended, and ever done with by the writer (written, or lost to a closed output).
  uint64_t appended = 0;
  uint64_t written = 0;
};

Console& instance() {
  static Console* c = new Console;  // never destroyed: detached threads may print at exit
  return *c;
}

bool has_work(const Console& c) {
  return !c.buffer.empty() && (c.write_requested || c.buffer.size() >= kFlushThreshold);
}

// The only caller of write() on the output: it may block there for good without holding the
// mutex, so every other thread can still append and leave.
void run_writer(Console& c) {
  std::string batch;
  std::unique_lock lock(c.mutex);
  for (;;) {
    c.work.wait(lock, [&] { return has_work(c); });
    batch.swap(c.buffer);
    c.write_requested = false;
    const int fd = c.fd;
    lock.unlock();
    c.progress.notify_all();  // the buffer has room again
    // A closed standard output loses the lines, nothing more (the process ignores SIGPIPE).
    (void)posix::write_all(fd, batch);
    const size_t done = batch.size();
    batch.clear();
    lock.lock();
    c.written += done;
    c.progress.notify_all();
  }
}

// Called with the mutex held. A writer that cannot be started now is tried again at the next
// line; meanwhile the lines wait in the buffer.
void ensure_writer(Console& c) {
  if (c.writer_started) return;
  try {
    std::thread([&c] { run_writer(c); }).detach();
    c.writer_started = true;
  } catch (const std::system_error&) {
  }
}

void append(Console& c, std::string_view prefix, std::string_view line) {
  c.buffer.append(prefix);
  c.buffer.append(line);
  c.buffer.push_back('\n');
  c.appended += prefix.size() + line.size() + 1;
}

// Called with the mutex held; false when the limit passed first.
bool wait_written(Console& c, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
  const uint64_t target = c.appended;
  if (c.written >= target) return true;
  c.write_requested = true;
  ensure_writer(c);
  c.work.notify_one();
  return c.progress.wait_for(lock, limit, [&] { return c.written >= target; });
}

}  // namespace

void print_line(std::string_view line) {
  Console& c = instance();
  {
    std::lock_guard lock(c.mutex);
    append(c, {}, line);
    c.write_requested = true;
    ensure_writer(c);
  }
  c.work.notify_one();
}

void print_line_buffered(std::string_view prefix, std::string_view line) {
  Console& c = instance();
  bool wake;
  {
    std::unique_lock lock(c.mutex);
    ensure_writer(c);
    // Without a writer nothing would ever make room.
    if (c.writer_started) {
      c.progress.wait(lock, [&] { return c.buffer.size() < BUFFER_CAP; });
    }
    append(c, prefix, line);
    wake = has_work(c);
  }
  if (wake) c.work.notify_one();
}

void flush() {
  Console& c = instance();
  {
    std::lock_guard lock(c.mutex);
    if (c.buffer.empty()) return;
    c.write_requested = true;
    ensure_writer(c);
  }
  c.work.notify_one();
}

bool flush_and_wait(std::chrono::milliseconds limit) {
  Console& c = instance();
  std::unique_lock lock(c.mutex);
  return wait_written(c, lock, limit);
}

void flush_before_exit() { (void)flush_and_wait(FINAL_FLUSH_LIMIT); }

void set_fd(int fd) {
  Console& c = instance();
  std::unique_lock lock(c.mutex);
  (void)wait_written(c, lock, FINAL_FLUSH_LIMIT);
  c.fd = fd;
}

}  // namespace bx::console
