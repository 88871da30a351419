// The console's lines and standard error's reports against a real pipe, also one that nobody
// reads.
#include "platform/posix/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/fatal.h"
#include "platform/posix/fd.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace bx {
namespace {

using namespace std::chrono_literals;

// A pipe whose read end nobody reads until drain() starts a reader, which then keeps everything.
class StuckPipe {
 public:
  StuckPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = posix::Fd(fds[0]);
    write_ = posix::Fd(fds[1]);
  }
  ~StuckPipe() {
    write_.reset();
    if (reader_.joinable()) reader_.join();
  }
  int write_end() const { return write_.get(); }
  int capacity() const { return ::fcntl(read_.get(), F_GETPIPE_SZ); }

  // Fills the pipe up, so that the next blocking write waits.
  void fill() {
    int flags = ::fcntl(write_.get(), F_GETFL);
    ::fcntl(write_.get(), F_SETFL, flags | O_NONBLOCK);
    std::string junk(4096, '-');
    while (::write(write_.get(), junk.data(), junk.size()) > 0) {
    }
    ::fcntl(write_.get(), F_SETFL, flags);
    skip_ = static_cast<size_t>(capacity());
  }

  void drain() {
    reader_ = std::thread([this] { received_ = test::read_all(read_); });
  }

  // Closes the write end and returns every line read, without the bytes fill() put in.
  std::vector<std::string> close_and_read_lines() {
    write_.reset();
    if (reader_.joinable()) reader_.join();
    return test::split_lines(received_.substr(std::min(skip_, received_.size())));
  }

 private:
  posix::Fd read_;
  posix::Fd write_;
  std::thread reader_;
  std::string received_;
  size_t skip_ = 0;
};

// Runs body on a thread of its own; false when it has not returned after a time that only a
// blocked call takes. The thread is joined at the end either way, once the test unblocked it.
class Watched {
 public:
  explicit Watched(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    result_ = done->get_future();
    thread_ = std::thread([body = std::move(body), done] {
      body();
      done->set_value();
    });
  }
  ~Watched() { thread_.join(); }
  bool returned() { return result_.wait_for(10s) == std::future_status::ready; }

 private:
  std::future<void> result_;
  std::thread thread_;
};

std::string numbered(const std::string& who, int i) {
  return who + " " + std::to_string(i) + " " + std::string(90, 'x');
}

class Console : public ::testing::Test {
 protected:
  void TearDown() override { console::set_fd(STDOUT_FILENO); }
};

TEST_F(Console, StuckOutputHoldsBackNoCallerAndLosesNoLine) {
  StuckPipe pipe;
  console::set_fd(pipe.write_end());
  // More than the pipe holds, so that the output is stuck from here on.
  const int count = pipe.capacity() / 50;
  Watched printer([&] {
    for (int i = 0; i < count; ++i) console::print_line(numbered("printer", i));
    console::flush();
  });
  EXPECT_TRUE(printer.returned()) << "print_line or flush waited for the stuck output";
  Watched main([] {
    console::print_line("from the main thread");
    console::flush();
  });
  EXPECT_TRUE(main.returned()) << "a second thread waited behind the stuck output";
  EXPECT_FALSE(console::flush_and_wait(20ms));

  // Once somebody reads, everything arrives, whole and in order; switching the descriptor waits
  // for what was printed before.
  pipe.drain();
  console::set_fd(STDOUT_FILENO);
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(numbered("printer", i));
  expected.push_back("from the main thread");
  EXPECT_EQ(pipe.close_and_read_lines(), expected);
}

// The numbers of lines that a notice line says were dropped: echoed ones and the program's own.
std::optional<std::pair<uint64_t, uint64_t>> dropped_counts(const std::string& line) {
  if (line.rfind("[desktop] 标准输出未及时读取，", 0) != 0) return std::nullopt;
  auto count_after = [&](const std::string& head) -> uint64_t {
    size_t at = line.find(head);
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + head.size()));
  };
  return std::pair{count_after("Agent 的 "), count_after("本程序的 ")};
}

TEST_F(Console, TheNoticeOfDroppedLinesNamesWhatWasDropped) {
  EXPECT_EQ(console::dropped_lines_notice(12, 0),
            "[desktop] 标准输出未及时读取，Agent 的 12 行输出未显示");
  EXPECT_EQ(console::dropped_lines_notice(0, 3),
            "[desktop] 标准输出未及时读取，本程序的 3 行输出未显示");
  EXPECT_EQ(console::dropped_lines_notice(12, 3),
            "[desktop] 标准输出未及时读取，Agent 的 12 行输出和本程序的 3 行输出未显示");
}

// An output that does not keep up costs echoed lines, never a wait nor memory without end; the
// program's own lines go on past the echo's cap, up to a cap of their own. Once the output is
// read again, one line says how many were dropped, where they would have been.
TEST_F(Console, PastTheCapLinesAreDroppedAndCountedInsteadOfWaitedFor) {
  StuckPipe pipe;
  console::set_fd(pipe.write_end());
  // Echoed agent lines from several producers, far more than the buffer may hold.
  const int producers = 3;
  const int lines_each = static_cast<int>(4 * console::BUFFER_CAP / 100);
  std::vector<std::unique_ptr<Watched>> threads;
  for (int p = 0; p < producers; ++p) {
    threads.push_back(std::make_unique<Watched>([p] {
      for (int i = 0; i < lines_each; ++i)
        console::print_line_buffered("[agent] ", numbered("producer" + std::to_string(p), i));
      console::flush();
    }));
  }
  for (auto& t : threads) EXPECT_TRUE(t->returned()) << "an echoed line waited for the output";
  Watched diagnostics([] {
    console::print_line("[desktop] a diagnostic");
    console::flush();
  });
  EXPECT_TRUE(diagnostics.returned()) << "print_line waited";
  // The program's own lines, past their own cap as well.
  const int own_lines = static_cast<int>(3 * console::OWN_LINES_CAP / 100);
  Watched own([] {
    for (int i = 0; i < own_lines; ++i) console::print_line(numbered("own", i));
  });
  EXPECT_TRUE(own.returned()) << "print_line waited";

  pipe.drain();
  threads.clear();
  console::set_fd(STDOUT_FILENO);
  std::map<std::string, int> next;  // the next line of each producer that may come
  uint64_t echoed_shown = 0, own_shown = 0, echoed_dropped = 0, own_dropped = 0, shown_bytes = 0;
  int diagnostics_seen = 0, notices = 0;
  for (const auto& line : pipe.close_and_read_lines()) {
    if (line == "[desktop] a diagnostic") {
      ++diagnostics_seen;
      continue;
    }
    if (auto counts = dropped_counts(line)) {
      ++notices;
      echoed_dropped += counts->first;
      own_dropped += counts->second;
      continue;
    }
    std::istringstream words(line);
    std::string tag, who;
    int i = -1;
    if (line.rfind("[agent] ", 0) == 0) words >> tag;
    words >> who >> i;
    // Each producer's lines come whole and in order, with gaps where lines were dropped.
    ASSERT_EQ(line, tag + (tag.empty() ? "" : " ") + numbered(who, i)) << "a line cut";
    ASSERT_GE(i, next[who]) << "a line out of order";
    next[who] = i + 1;
    (who == "own" ? own_shown : echoed_shown) += 1;
    shown_bytes += line.size() + 1;
  }
  EXPECT_EQ(diagnostics_seen, 1);
  EXPECT_GE(notices, 1);
  EXPECT_EQ(echoed_shown + echoed_dropped, static_cast<uint64_t>(producers * lines_each));
  EXPECT_EQ(own_shown + own_dropped, static_cast<uint64_t>(own_lines));
  EXPECT_GT(echoed_dropped, 0u);
  EXPECT_GT(own_dropped, 0u);
  // What the pipe held, one batch stuck in the writer and a full buffer, nothing more.
  EXPECT_LE(shown_bytes,
            static_cast<uint64_t>(pipe.capacity()) + 2 * (console::OWN_LINES_CAP + 200));
}

// A line of the program's own goes out at once, without a flush: a diagnostic of the main thread
// must not wait for the agent's next output or the process's end.
TEST_F(Console, ALineOfTheProgramsOwnIsWrittenWithoutAFlush) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix::Fd read_end(fds[0]);
  posix::Fd write_end(fds[1]);
  console::set_fd(write_end.get());
  console::print_line("[desktop] at once");
  pollfd p{read_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the line was held back";
  char buf[64] = {};
  EXPECT_EQ(std::string(buf, static_cast<size_t>(::read(read_end.get(), buf, sizeof buf))),
            "[desktop] at once\n");
  console::set_fd(STDOUT_FILENO);
}

TEST(ErrorLines, StuckStandardErrorHoldsBackNoReportPastItsLimit) {
  StuckPipe pipe;
  pipe.fill();
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(pipe.write_end(), STDERR_FILENO), STDERR_FILENO);
  set_error_line_limit(50ms);
  {
    // One report stuck in its write, the others waiting behind it: all give up in time.
    Watched first([] { print_error_line("thread 'agent' ended on a fatal error: one"); });
    Watched second([] { print_error_line("thread 'agent-stdout' ended on a fatal error: two"); });
    Watched main([] { print_error_line("thread 'main' ended on a fatal error: three"); });
    EXPECT_TRUE(first.returned());
    EXPECT_TRUE(second.returned());
    EXPECT_TRUE(main.returned());
    pipe.drain();  // releases a write that did block, so that the threads can be joined
  }
  // With a reader, a report goes out whole.
  print_error_line("after the reader came");
  set_error_line_limit(ERROR_LINE_LIMIT);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  auto lines = pipe.close_and_read_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "after the reader came");
}

}  // namespace
}  // namespace bx
