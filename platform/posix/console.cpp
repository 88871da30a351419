#include "platform/posix/console.h"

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
  std::condition_variable progress;  // the writer wrote lines
  std::string buffer;                // appended, not yet taken by the writer
  int fd = STDOUT_FILENO;
  size_t echo_cap = BUFFER_CAP;
  size_t own_cap = OWN_LINES_CAP;
  bool write_requested = false;  // write the buffer even below the threshold
  bool writer_started = false;
  // Bytes ever appended, and ever done with by the writer (written, or lost to a closed output).
  uint64_t appended = 0;
  uint64_t written = 0;
  // Lines dropped since the writer last took the buffer.
  uint64_t dropped_echoed = 0;
  uint64_t dropped_own = 0;
};

Console& instance() {
  static Console* c = new Console;  // never destroyed: detached threads may print at exit
  return *c;
}

bool has_work(const Console& c) {
  return !c.buffer.empty() && (c.write_requested || c.buffer.size() >= kFlushThreshold);
}

// Called with the mutex held, as the writer takes the buffer: the lines dropped so far were
// dropped because all of it was waiting (only the program's own lines may have joined it since),
// so their count goes right after it, out as soon as the output takes lines again.
void append_dropped_notice(Console& c, std::string& batch) {
  if (c.dropped_echoed == 0 && c.dropped_own == 0) return;
  const size_t before = batch.size();
  batch += dropped_lines_notice(c.dropped_echoed, c.dropped_own);
  batch.push_back('\n');
  c.appended += batch.size() - before;
  c.dropped_echoed = 0;
  c.dropped_own = 0;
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
    append_dropped_notice(c, batch);
    const int fd = c.fd;
    lock.unlock();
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

std::string dropped_lines_notice(uint64_t echoed, uint64_t own) {
  std::string text = "[desktop] 标准输出未及时读取，";
  if (echoed > 0) text += "Agent 的 " + std::to_string(echoed) + " 行输出";
  if (echoed > 0 && own > 0) text += "和";
  if (own > 0) text += "本程序的 " + std::to_string(own) + " 行输出";
  return text + "未显示";
}

void print_line(std::string_view line) {
  Console& c = instance();
  {
    std::lock_guard lock(c.mutex);
    if (c.buffer.size() >= c.own_cap) {
      ++c.dropped_own;
    } else {
      append(c, {}, line);
    }
    c.write_requested = true;
    ensure_writer(c);
  }
  c.work.notify_one();
}

void print_line_buffered(std::string_view prefix, std::string_view line) {
  Console& c = instance();
  bool wake;
  {
    std::lock_guard lock(c.mutex);
    ensure_writer(c);
    if (c.buffer.size() >= c.echo_cap) {
      // The output does not keep up: the echo gives way rather than the caller, which supervises
      // the agent, or memory.
      ++c.dropped_echoed;
      return;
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

void set_buffer_cap(size_t bytes) {
  Console& c = instance();
  std::lock_guard lock(c.mutex);
  c.echo_cap = bytes;
  c.own_cap = 2 * bytes;
}

void set_fd(int fd) {
  Console& c = instance();
  std::unique_lock lock(c.mutex);
  (void)wait_written(c, lock, FINAL_FLUSH_LIMIT);
  c.fd = fd;
}

}  // namespace bx::console
