// The supervisor against agents that misbehave the way real programs do: descendants that keep
// the output open, agents that never exit, restart loops, floods and endless lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "harness.h"
#include "platform/channel.h"
#include "platform/posix/fd.h"
#include "platform/text.h"
#include "supervisor/output.h"
#include "supervisor/page.h"
#include "tests/support/process.h"

namespace bx::testing {
namespace {

class AgentFaults : public SupervisorHarness {
 protected:
  std::vector<std::string> navigations() {
    std::vector<std::string> n;
    for (const auto& c : calls()) {
      if (c.rfind("navigate ", 0) == 0) n.push_back(c);
    }
    return n;
  }
  std::vector<std::string> tray_calls() {
    std::vector<std::string> t;
    for (const auto& c : calls()) {
      if (c.rfind("tray main-tray ", 0) == 0 && c != "tray main-tray create") t.push_back(c);
    }
    return t;
  }
  int runs() {
    int n = 0;
    std::ifstream(data_ / "fake-agent-runs") >> n;
    return n;
  }
};

// Lines as their sizes and ends, for failure messages about lines of a megabyte.
std::string describe(const std::vector<std::string>& lines) {
  std::string d;
  for (const auto& l : lines) {
    d += "\n  " + std::to_string(l.size()) + " bytes, ending " +
         js_string_literal(l.substr(l.size() - std::min<size_t>(l.size(), 12)));
  }
  return d;
}

// Polls until condition holds, without running the main thread; false once limit has passed.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the process waits in a write to its standard output: a pipe that has no room for it.
bool blocked_writing_its_output(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/syscall").rfind("1 0x1 ", 0) == 0;
}

// The bytes the process has written so far, to whatever.
uint64_t bytes_written(pid_t pid) {
  for (const auto& l : split_lines(read_file("/proc/" + std::to_string(pid) + "/io"))) {
    if (l.rfind("wchar: ", 0) == 0) return std::stoull(l.substr(7));
  }
  return 0;
}

// Whether the thread of this process is asleep in a call that blocks.
bool thread_sleeps(pid_t tid) {
  std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "S") == 0;
}

// The shell's standard output as a pipe that nobody reads, until read() reads all of it. It is
// full from the start (of lines that are not the agent's), so that the shell's first line sticks.
class UnreadOutput {
 public:
  explicit UnreadOutput(int restore_fd) : restore_fd_(restore_fd) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = posix::Fd(fds[0]);
    write_ = posix::Fd(fds[1]);
    const std::string junk = std::string(63, '-') + "\n";
    while (::write(write_.get(), junk.data(), junk.size()) > 0) {
    }
    EXPECT_EQ(::fcntl(read_.get(), F_SETFL, 0), 0);
    EXPECT_EQ(::fcntl(write_.get(), F_SETFL, 0), 0);
    console::set_fd(write_.get());
  }
  ~UnreadOutput() { (void)read(); }

  // Reads the pipe from now on; once everything printed so far has come through it, the console
  // goes back to the descriptor it had. Every line that came.
  std::vector<std::string> read() {
    if (!write_.valid()) return {};
    std::string received;
    std::thread reader([&] { received = test::read_all(read_); });
    EXPECT_TRUE(console::flush_and_wait(30s)) << "the output did not flow again";
    console::set_fd(restore_fd_);
    write_.reset();
    reader.join();
    return split_lines(received);
  }

 private:
  int restore_fd_;
  posix::Fd read_;
  posix::Fd write_;
};

// The agent's end ends the run even while a process it started keeps its output open; the
// decision is the usual one, and the readers of that run let go of the pipes.
TEST_F(AgentFaults, TheAgentsEndIsNoticedWhileADescendantHoldsItsOutput) {
  struct Case {
    const char* name;
    std::string script;
    bool quits;
    std::string page_text;  // empty: no error page
    int runs;
  };
  const std::string hold = "record\nhold_output\n";
  std::vector<Case> cases = {
      {"0 after the panel", hold + "out http://127.0.0.1:7/\nexit 0", true, "", 1},
      {"3 after the panel", hold + "out http://127.0.0.1:7/\nerr boom\nexit 3", false, "boom", 1},
      {"1 before the panel", hold + "err early\nexit 1", false, "early", 1},
      {"42, then a clean run", hold + "exit 42", true, "", 2},
  };
  install_agent(bundled_agent());  // once: a holder still runs the file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    app_->set_data_dir(dir.path());
    data_ = dir.path();
    script(c.script, 1);
    script("out http://127.0.0.1:8/\nexit 0", 2);
    size_t pages_before = error_pages().size();
    ASSERT_EQ(::ftruncate(output_fd_, 0), 0);
    ::lseek(output_fd_, 0, SEEK_SET);
    run_supervisor();
    EXPECT_EQ(contains(output(), "[desktop] Agent 已退出，关闭应用"), c.quits);
    auto pages = error_pages();
    if (c.page_text.empty()) {
      EXPECT_EQ(pages.size(), pages_before);
    } else {
      ASSERT_EQ(pages.size(), pages_before + 1);
      EXPECT_EQ(pages.back(), page(c.page_text));
    }
    EXPECT_EQ(runs(), c.runs);
    EXPECT_TRUE(reaped(recorded_pid(1))) << "the dead agent was left a zombie";
    release_holders();  // before the case's folder goes
  }
}

// A descendant that keeps the output pipe full never lets the reader wait for it, so the reader
// must look for the agent's end between reads as well: once it has ended, the run takes what the
// pipe held and a few reads more, not the descendant's output without end.
TEST_F(AgentFaults, TheAgentsEndIsNoticedWhileADescendantKeepsItsOutputFull) {
  install_agent(bundled_agent());
  script("record\nout http://127.0.0.1:7/\nkeep_writing\nexit 0");
  run_supervisor();
  EXPECT_TRUE(contains(output(), "[desktop] Agent 已退出，关闭应用"));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(reaped(recorded_pid(1)));
  // The descendant writes "z" lines once the agent has ended: at most the pipe's 1 MiB and a
  // few reads of 8 KiB may reach the echo after that.
  auto out = output();
  EXPECT_LT(std::count(out.begin(), out.end(), "[agent] z"), 1'000'000);
}

TEST_F(AgentFaults, LinesADescendantWritesToStandardErrorJustAfterTheEndReachThePage) {
  install_agent(bundled_agent());
  script("late_err 50 the real reason\nerr first\nexit 1");
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("first\nthe real reason")});
}

// Before a panel address was accepted the start-up deadline bounds the wait for the agent's end
// as well; the kill is SIGKILL, which an agent cannot ignore.
TEST_F(AgentFaults, TheDeadlineStillHoldsOnceTheOutputHasEnded) {
  struct Case {
    const char* name;
    std::string script;
  };
  std::vector<Case> cases = {
      {"closes its output", "record\nignore_term\nerr stuck\nclose_out\nhang"},
      {"a descendant holds the output", "record\nignore_term\nerr stuck\nhold_output\nhang"},
      {"prints nothing", "record\nignore_term\nerr stuck\nhang"},
  };
  set_timings({.start_timeout = 300ms, .stop_grace = 300ms, .stop_poll_interval = 10ms});
  install_agent(bundled_agent());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    app_->set_data_dir(dir.path());
    data_ = dir.path();
    script(c.script);
    size_t pages_before = error_pages().size();
    run_supervisor();
    auto pages = error_pages();
    ASSERT_EQ(pages.size(), pages_before + 1);
    EXPECT_EQ(pages.back(), page("stuck"));
    EXPECT_TRUE(reaped(recorded_pid(1)));
    release_holders();  // before the case's folder goes
  }
}

TEST_F(AgentFaults, UpgradeExitBeforeAnyPanelAddressRestartsTheAgent) {
  install_agent(bundled_agent());
  script("record\nexit 42", 1);
  script("record\nout http://127.0.0.1:9/\nexit 0", 2);
  run_supervisor();
  EXPECT_TRUE(contains(output(), "[desktop] Agent 升级完成，重新启动新版本"));
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main: http://127.0.0.1:9/"});
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(runs(), 2);
}

// An agent that asks for a restart again and again is started less and less often, with the
// stage text shown meanwhile, and a quit during the wait ends the thread at once.
TEST_F(AgentFaults, QuickUpgradeExitsInARowAreSpacedOutAndAQuitEndsTheWait) {
  install_agent(bundled_agent());
  set_timings({.start_timeout = 2s,
               .stop_grace = 300ms,
               .stop_poll_interval = 10ms,
               .upgrade_quick_run = 10s,
               .upgrade_first_delay = 50ms,
               .upgrade_max_delay = 600s});
  script("exit 42");
  start_agent_thread();
  // 50, 100, 200, 400 ms, then 800: five starts take at least 750 ms. Without spacing they
  // would come hundreds a second.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(app_->run_until([&] { return runs() >= 5; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 750ms);
  app_->run_for(100ms);
  EXPECT_LE(runs(), 6);
  // The delays double up to the longest; the quit does not wait for it.
  // The seventh agent has ended: now waiting 3.2 s, then 6.4.
  auto& process = app_->states().get<AgentProcess>("AgentProcess");
  ASSERT_TRUE(
      app_->run_until([&] { return runs() >= 7 && !process.lock()->child.has_value(); }, 20s));
  stop_stored_agent(app_);
  EXPECT_TRUE(join_agent_thread(3s)) << "the quit waited for the delay";
  int stages = 0;
  for (const auto& s : scripts()) stages += s.find("stage-text") != std::string::npos;
  EXPECT_GE(stages, 7);
  EXPECT_TRUE(error_pages().empty());
  EXPECT_FALSE(app_->exit_code());
}

// The waits between upgrade restarts, run by run: each run is quick or long, and each wait comes
// from the one before it.
TEST(UpgradeDelay, DoublesUpToTheMaximumAndStartsAgainAfterALongRun) {
  using std::chrono::milliseconds;
  constexpr milliseconds kUnit = 1ms;
  const AgentTimings small{.upgrade_quick_run = 10 * kUnit,
                           .upgrade_first_delay = kUnit,
                           .upgrade_max_delay = 4 * kUnit};
  struct Case {
    const char* name;
    AgentTimings timings;
    std::vector<bool> long_runs;
    std::vector<milliseconds> waits;
  };
  const bool q = false, l = true;
  const std::vector<Case> cases = {
      {"quick ones stop growing at the maximum", small, {q, q, q, q, q}, {1ms, 2ms, 4ms, 4ms, 4ms}},
      {"a long run starts the doubling again", small, {q, q, l, q, q}, {1ms, 2ms, 0ms, 1ms, 2ms}},
      {"at the maximum too", small, {q, q, q, q, l, q}, {1ms, 2ms, 4ms, 4ms, 0ms, 1ms}},
      {"shipped",
       AgentTimings{},
       {q, q, q, q, q, q, q, q, l, q},
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 0s, 1s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    milliseconds wait{0};
    std::vector<milliseconds> waits;
    for (bool long_run : c.long_runs) {
      auto length = long_run ? c.timings.upgrade_quick_run : c.timings.upgrade_quick_run - 1ms;
      wait = next_upgrade_delay(wait, length, c.timings);
      waits.push_back(wait);
    }
    EXPECT_EQ(waits, c.waits);
  }
  // However many quick runs come in a row, the shipped wait stays at a minute: it never grows
  // past it, nor wraps round into no wait at all.
  EXPECT_EQ(AGENT_UPGRADE_MAX_DELAY, 60s);
  milliseconds wait{0};
  for (int run = 0; run < 200; ++run) {
    wait = next_upgrade_delay(wait, 0s, AgentTimings{});
    ASSERT_GT(wait, 0s) << "after run " << run;
    ASSERT_LE(wait, 60s) << "after run " << run;
  }
  EXPECT_EQ(wait, 60s);
}

TEST_F(AgentFaults, AnAgentStartedWhileTheShellStopsIsStoppedAtOnce) {
  install_agent(bundled_agent());
  script("record\nhang");
  stop_stored_agent(app_);  // the shell quits before the agent thread stores its child
  run_supervisor();
  EXPECT_FALSE(app_->states().get<AgentProcess>("AgentProcess").lock()->child.has_value());
  EXPECT_TRUE(error_pages().empty());
}

// A status line that did not parse is an ordinary line: it is searched for an address, and the
// status is left as it was.
TEST_F(AgentFaults, LinesThatAreNoParsedStatusAreSearchedForTheAddress) {
  const std::vector<std::string> lines = {
      "AGENT_STATUS:{\"registered\":true} http://127.0.0.1:1/",
      "agent_status: {\"registered\":true} http://127.0.0.1:2/",
      "AGENT_STATUS: {\"registered\":true http://127.0.0.1:3/",
      "AGENT_STATUS: {\"registered\":true} and http://127.0.0.1:4/",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    bool seen = false;
    TrayShown shown;
    handle_output_line(app_, line, seen, shown);
    app_->run_for(0ms);
    EXPECT_TRUE(seen);
    EXPECT_EQ(status(), AgentStatus{});
    EXPECT_TRUE(tray_calls().empty());
  }
  EXPECT_EQ(navigations().size(), lines.size());
}

TEST_F(AgentFaults, TrayIsSetOnlyWhenTheStatusChangesAndAFailureIsTriedAgain) {
  const std::string running =
      "AGENT_STATUS: {\"registered\":true,\"frpcRunning\":true,\"tunnelCount\":2}";
  const std::string stopped = "AGENT_STATUS: {\"registered\":true,\"tunnelCount\":2}";
  bool seen = false;
  TrayShown shown;
  auto line = [&](const std::string& l) {
    handle_output_line(app_, l, seen, shown);
    app_->run_for(0ms);
  };
  // A failed tooltip neither skips the picture nor the record.
  tray_->fail_tooltip("tooltip refused");
  line(running);
  EXPECT_EQ(status().frpc_running, true);
  EXPECT_EQ(tray_calls(), std::vector<std::string>{"tray main-tray icon: 32x32"});
  tray_->fail_tooltip(std::nullopt);
  line(running);  // the tooltip is tried again; the picture is shown already
  line(running);
  line(stopped);  // the tooltip changes too
  line(stopped);
  EXPECT_EQ(tray_calls(),
            (std::vector<std::string>{
                "tray main-tray icon: 32x32",
                "tray main-tray tooltip: Brelnovax FRP — 已登录，frpc 运行中（隧道 2）",
                "tray main-tray tooltip: Brelnovax FRP — 已登录，frpc 已停止（隧道 2）",
                "tray main-tray icon: 32x32",
            }));
  // A picture that could not be set is tried again too.
  tray_->fail_icon("icon refused");
  line(running);
  tray_->fail_icon(std::nullopt);
  line(running);
  auto t = tray_calls();
  EXPECT_EQ(std::count(t.begin(), t.end(), "tray main-tray icon: 32x32"), 3);
}

TEST_F(AgentFaults, AFloodOfUnchangedStatusLinesSetsTheTrayOnce) {
  install_agent(bundled_agent());
  // The panel first, so that the start-up deadline has no part in this, however slow the build.
  script("out http://127.0.0.1:5/\nstatus_flood 200000\nexit 0");
  run_supervisor(120s);
  EXPECT_EQ(tray_calls().size(), 2u);
  EXPECT_TRUE(status().frpc_running);
  auto out = output();
  EXPECT_EQ(std::count(out.begin(), out.end(),
                       "[agent] AGENT_STATUS: "
                       "{\"registered\":true,\"frpcRunning\":true,\"tunnelCount\":2}"),
            200000);
  EXPECT_EQ(app_->exit_code(), 0);
}

// While the agent thread cannot keep up, the agent waits on its own output instead of the shell
// queueing it without end.
TEST_F(AgentFaults, ASlowAgentThreadHoldsTheAgentBack) {
  install_agent(bundled_agent());
  // The first status waits for the main thread, which this test does not run for now; 8 MB more
  // of output follow.
  script(
      "record\nout http://127.0.0.1:6/\nout AGENT_STATUS: {}\nflood 8000000\ntouch wrote-all\n"
      "exit 0");
  start_agent_thread();
  pid_t agent = -1;
  ASSERT_TRUE(poll_until([&] { return (agent = recorded_pid(1)) > 0; }, 20s));
  // The agent thread waits at the status, the reader at the full channel, the agent at the full
  // pipe, for good. A write that waits only until a reader that reads on has taken the pipe's
  // bytes never shows up blocked at the same count fifty times in a row.
  uint64_t written = 0;
  int same = 0;
  EXPECT_TRUE(poll_until(
      [&] {
        const uint64_t now = bytes_written(agent);
        same = blocked_writing_its_output(agent) && now == written ? same + 1 : 0;
        written = now;
        return same >= 50;
      },
      20s))
      << "the agent is never held back";
  // What the shell took is what the channel, the reader and the pipe hold.
  EXPECT_LT(written, 2'000'000u) << "the shell took the agent's output unbounded";
  EXPECT_FALSE(fs::exists(data_ / "wrote-all"));
  ASSERT_TRUE(join_agent_thread(60s));
  EXPECT_EQ(output().size(), 1u + 80000u + 5u);  // nothing lost
  EXPECT_EQ(app_->exit_code(), 0);
}

// An output that nobody reads costs the echo of the agent's lines, and nothing else: the status
// reaches the tray, the address the window, the deadline and the agent's end are seen, and the
// agent writes on. Once the output is read again, it says how many lines it did not show.
TEST_F(AgentFaults, AnOutputThatNobodyReadsHoldsBackNoneOfTheSupervision) {
  struct Case {
    const char* name;
    std::string script;    // 10 MB of output in it: more than the console holds
    uint64_t agent_lines;  // 0: killed at the deadline, wherever it was
    bool status;
    bool address;
    std::string page_text;  // empty: the shell quits
  };
  const std::string flood = "flood 10000000\n";
  const std::string status =
      "out AGENT_STATUS: {\"registered\":true,\"frpcRunning\":true,\"tunnelCount\":2}\n";
  const std::vector<Case> cases = {
      {"a status and the address, then a clean end",
       flood + status + "out http://127.0.0.1:7/\ntouch wrote-all\nexit 0", 100002, true, true, ""},
      {"the address, then an error",
       flood + "out http://127.0.0.1:7/\ntouch wrote-all\nerr boom\nexit 3", 100001, false, true,
       "boom"},
      {"no address", "err stuck\n" + flood + "hang", 0, false, false, "stuck"},
  };
  install_agent(bundled_agent());
  console::set_buffer_cap(console::BUFFER_CAP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    app_->set_data_dir(dir.path());
    data_ = dir.path();
    script("record\n" + c.script);
    // Only an agent that never gives its address meets the deadline.
    set_timings({.start_timeout = c.address ? 20s : 300ms,
                 .stop_grace = 300ms,
                 .stop_poll_interval = 10ms});
    const size_t calls_before = calls().size(), pages_before = error_pages().size();
    UnreadOutput unread(output_fd_);
    start_agent_thread();
    EXPECT_TRUE(app_->run_until([&] { return agent_thread_done(); }, 20s)) << "the run did not end";
    if (c.agent_lines != 0) {
      EXPECT_TRUE(fs::exists(data_ / "wrote-all")) << "the agent was held back";
    }
    auto lines = unread.read();
    ASSERT_TRUE(join_agent_thread(30s));

    auto all = calls();
    std::vector<std::string> new_calls(all.begin() + static_cast<long>(calls_before), all.end());
    EXPECT_EQ(contains(new_calls,
                       "tray main-tray tooltip: Brelnovax FRP — 已登录，frpc 运行中（隧道 2）"),
              c.status);
    EXPECT_EQ(contains(new_calls, "navigate main: http://127.0.0.1:7/"), c.address);
    EXPECT_EQ(contains(lines, "[desktop] Agent 已退出，关闭应用"), c.page_text.empty());
    auto pages = error_pages();
    if (c.page_text.empty()) {
      EXPECT_EQ(pages.size(), pages_before);
    } else {
      ASSERT_EQ(pages.size(), pages_before + 1);
      EXPECT_EQ(pages.back(), page(c.page_text));
    }
    EXPECT_TRUE(reaped(recorded_pid(1)));
    // Every line the agent wrote was echoed or counted.
    if (c.agent_lines != 0) {
      const EchoTally echo = tally_echo(lines);
      EXPECT_GT(echo.dropped, 0u);
      EXPECT_EQ(echo.total(), c.agent_lines);
    }
  }
}

// Lines up to the limit are lines: a status or an address in one is acted on, with or without a
// carriage return before the line feed. One byte more makes pieces, which are only echoed.
TEST_F(AgentFaults, LinesAtTheLengthLimitAreActedOnAndOneByteMoreIsNot) {
  struct Case {
    const char* name;
    std::string head;  // the line is head, padding, tail: size bytes in all
    std::string tail;
    size_t size;
    bool carriage_return;
    bool acted_on;
  };
  const size_t limit = AGENT_OUTPUT_LINE_MAX;
  const std::string status_head = "AGENT_STATUS: {\"agentVersion\":\"", status_tail = "\"}";
  const std::string address_tail = " http://127.0.0.1:5/";
  std::vector<Case> cases;
  for (bool cr : {false, true}) {
    for (size_t size : {limit - 1, limit, limit + 1}) {
      cases.push_back({"status", status_head, status_tail, size, cr, size <= limit});
      cases.push_back({"address", "", address_tail, size, cr, size <= limit});
    }
  }
  install_agent(bundled_agent());
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ", " + std::to_string(c.size) + " bytes" +
                             (c.carriage_return ? ", CR LF" : ", LF");
    SCOPED_TRACE(name);
    TempDir dir;
    app_->set_data_dir(dir.path());
    data_ = dir.path();
    const size_t padding = c.size - c.head.size() - c.tail.size();
    script("raw " + c.head + "\nrepeat 1 " + std::to_string(padding) + " a\nraw " + c.tail +
           (c.carriage_return ? "\\r" : "") + "\\n\nexit 0");
    *agent_status_state(app_).lock() = AgentStatus{};
    const size_t navigations_before = navigations().size();
    ASSERT_EQ(::ftruncate(output_fd_, 0), 0);
    ::lseek(output_fd_, 0, SEEK_SET);
    run_supervisor();

    const std::string line = c.head + std::string(padding, 'a') + c.tail;
    std::vector<std::string> echoed;
    for (const auto& l : output()) {
      if (l.rfind("[agent] ", 0) == 0) echoed.push_back(l.substr(8));
    }
    const std::vector<std::string> expected =
        c.acted_on ? std::vector<std::string>{line}
                   : std::vector<std::string>{line.substr(0, limit), line.substr(limit)};
    EXPECT_TRUE(echoed == expected) << describe(echoed) << "\ninstead of" << describe(expected);
    if (std::string(c.name) == "status") {
      EXPECT_EQ(status().agent_version.has_value(), c.acted_on);
    } else {
      EXPECT_EQ(navigations().size(), navigations_before + (c.acted_on ? 1 : 0));
    }
  }

  // A piece never ends in a carriage return of the line: with the line feed after it in the echo
  // it would read as a CR LF line end and vanish; it starts the next piece.
  TempDir dir;
  app_->set_data_dir(dir.path());
  data_ = dir.path();
  script("repeat 1 " + std::to_string(limit - 1) + " a\nraw \\rbbb\\n\nexit 0");
  ASSERT_EQ(::ftruncate(output_fd_, 0), 0);
  ::lseek(output_fd_, 0, SEEK_SET);
  run_supervisor();
  std::vector<std::string> echoed;
  for (const auto& l : output()) {
    if (l.rfind("[agent] ", 0) == 0) echoed.push_back(l.substr(8));
  }
  const std::vector<std::string> expected = {std::string(limit - 1, 'a'), "\rbbb"};
  EXPECT_TRUE(echoed == expected) << describe(echoed) << "\ninstead of" << describe(expected);
}

// No line, however long, is held whole: standard output hands a long one on in pieces that are
// only echoed; standard error keeps the beginning of it for the page.
TEST_F(AgentFaults, OverLongLinesAreEchoedInPiecesAndNeverActedOn) {
  install_agent(bundled_agent());
  const size_t n = 2 * AGENT_OUTPUT_LINE_MAX + 100;
  script("raw http://127.0.0.1:1/\nrepeat 1 " + std::to_string(n) + " \\xc3\\xa9\nout \n" +
         "raw AGENT_STATUS: {\"registered\":true,\"x\":\"\nrepeat 1 " + std::to_string(n) +
         " a\nout \"}\n" + "repeat 2 " + std::to_string(STDERR_LINE_MAX + 5) +
         " e\nerr \nerr last\nout http://127.0.0.1:2/\nexit 5");
  run_supervisor(120s);
  EXPECT_EQ(navigations(), std::vector<std::string>{"navigate main: http://127.0.0.1:2/"});
  EXPECT_EQ(status(), AgentStatus{});
  std::string first_line;
  size_t pieces = 0;
  for (const auto& l : output()) {
    if (l.rfind("[agent] AGENT_STATUS", 0) == 0) break;
    ASSERT_EQ(l.rfind("[agent] ", 0), 0u);
    EXPECT_LE(l.size() - 8, AGENT_OUTPUT_LINE_MAX);
    first_line += l.substr(8);
    ++pieces;
  }
  std::string expected = "http://127.0.0.1:1/";
  for (size_t i = 0; i < n; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(first_line, expected);  // cut between characters only, so nothing was replaced
  EXPECT_GE(pieces, 4u);
  EXPECT_EQ(error_pages(),
            std::vector<std::string>{page(std::string(STDERR_LINE_MAX, 'e') + "\nlast")});
}

TEST(BoundedChannel, SenderWaitsForRoomAndLearnsWhenTheReceiverIsGone) {
  auto [sender, receiver] = Channel<int>::make(2);
  std::atomic<int> sent{0};
  std::atomic<pid_t> tid{0};
  std::thread t([&, s = std::move(sender)]() mutable {
    tid = ::gettid();
    for (int i = 0; i < 5; ++i) {
      if (!s.send(i)) return;
      ++sent;
    }
  });
  // Between its sends the sender has nothing to sleep on but the wait for room.
  auto waits_after = [&](int n) {
    return poll_until([&] { return sent.load() == n && tid.load() != 0 && thread_sleeps(tid); },
                      10s);
  };
  ASSERT_TRUE(waits_after(2)) << "the sender did not wait for room; sent " << sent.load();
  int v = -1;
  ASSERT_EQ(receiver.recv(v), RecvStatus::kItem);
  EXPECT_EQ(v, 0);
  // Both taken items made room for two more, and no further one.
  EXPECT_TRUE(waits_after(4)) << "sent " << sent.load();
  { auto gone = std::move(receiver); }
  t.join();  // the waiting sender was released
  EXPECT_EQ(sent.load(), 4);
}

}  // namespace
}  // namespace bx::testing
