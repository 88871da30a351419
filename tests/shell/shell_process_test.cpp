// The whole program on the headless platform, run as processes: the later launch, the start at
// login's switch, and the exit statuses of the fatal paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "platform/posix/process.h"
#include "tests/supervisor/harness.h"
#include "tests/support/leftover_processes.h"
#include "tests/support/process.h"
#include "tests/support/required_tool.h"

namespace bx::testing {
namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    fs::create_directories(home_);
    fs::create_directories(tmp_.path() / "runtime");
    fs::permissions(tmp_.path() / "runtime", fs::perms::owner_all);
    fs::create_directories(tmp_.path() / "resources");
    fs::create_directories(tmp_.path() / "tmp");
  }

  enum class Output {
    kFile,            // standard output into the file <name>.out
    kUnreadPipe,      // into a pipe whose read end the test holds, and reads only when it wants
    kNonBlockingPipe  // the same, with the write end non-blocking, as some launchers leave it
  };

  // Starts the program as a terminal starts a job: in a process group of its own, which the test
  // can signal as a whole as the terminal does. Redirections are shell text appended to the
  // command. With an output pipe, its read end comes back as stdout_read. shell_prefix_ runs in
  // the shell first, in the process that then becomes the program.
  test::Child start(const std::string& name, const std::vector<std::string>& args,
                    const std::string& extra_env = "", const std::string& redirections = "",
                    Output output = Output::kFile) {
    fs::path control = tmp_.path() / (name + ".control");
    ::mkfifo(control.c_str(), 0600);
    std::string cmd = shell_prefix_ + "HOME=" + quoted(home_.string()) +
                      " XDG_DATA_HOME= XDG_CONFIG_HOME= XDG_RUNTIME_DIR=" +
                      quoted((tmp_.path() / "runtime").string()) +
                      " TMPDIR=" + quoted((tmp_.path() / "tmp").string()) +
                      " BX_TEST_RESOURCE_DIR=" + quoted((tmp_.path() / "resources").string()) +
                      " BX_TEST_CALL_LOG=" + quoted((tmp_.path() / (name + ".calls")).string()) +
                      " BX_TEST_CONTROL=" + quoted(control.string()) + " " + extra_env + " exec " +
                      quoted(program_.string());
    for (const auto& a : args) cmd += " " + quoted(a);
    if (output == Output::kFile) cmd += " >" + quoted((tmp_.path() / (name + ".out")).string());
    cmd += " 2>" + quoted((tmp_.path() / (name + ".err")).string()) + " " + redirections;

    test::Command command = test::Command::shell(cmd);
    command.owner = tmp_.path().string();
    command.cwd = tmp_.path();
    int out[2] = {-1, -1};
    if (output != Output::kFile) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      if (output == Output::kNonBlockingPipe) {
        EXPECT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
      }
      command.out = test::Stream::descriptor(out[1]);
    }
    test::Child p = test::start(command);
    if (out[1] >= 0) ::close(out[1]);
    EXPECT_TRUE(p.started()) << "cannot start the program: " << p.error;
    if (out[0] >= 0) p.stdout_read = posix::Fd(out[0]);
    if (p.started()) started_.push_back(p.pid);
    return p;
  }

  // The test keeps its end of each control FIFO open, so that commands written before the
  // program has opened its end wait in the pipe instead of being dropped.
  void send(const std::string& name, const std::string& command) {
    int& fd = control_fds_[name];
    if (fd <= 0) fd = ::open((tmp_.path() / (name + ".control")).c_str(), O_RDWR | O_CLOEXEC);
    std::string line = command + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Lets a program started with BX_TEST_HOLD_SETUP=<tmp>/<name>.hold go on to its setup step.
  void release(const std::string& name) {
    int fd = ::open((tmp_.path() / (name + ".hold")).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    hold_fds_.push_back(fd);  // kept open until the program has read the line
  }
  std::string held(const std::string& name) {
    fs::path hold = tmp_.path() / (name + ".hold");
    ::mkfifo(hold.c_str(), 0600);
    return "BX_TEST_HOLD_SETUP=" + quoted(hold.string());
  }

  // Every program the test started has ended, and so has everything those started.
  void TearDown() override {
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // ended, reaped now or before
      ADD_FAILURE() << "the test left its program " << pid << " running (killed now)";
      // Stopped, perhaps, it ends with its group. Not reaped yet, the process is still the test's
      // child, so the number names no other process.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      (void)posix::wait_blocking(pid);
    }
    test::expect_no_process_left(marker());
    for (auto& [_, fd] : control_fds_) ::close(fd);
    for (int fd : hold_fds_) ::close(fd);
  }

  // In the environment of every program the test starts (see start), and so of its agents.
  std::string marker() const { return test::owner_marker(tmp_.path().string()); }

  std::vector<std::string> calls(const std::string& name) {
    return split_lines(read_file(tmp_.path() / (name + ".calls")));
  }
  std::string err(const std::string& name) { return read_file(tmp_.path() / (name + ".err")); }
  std::string out(const std::string& name) { return read_file(tmp_.path() / (name + ".out")); }

  // The calls made after the first one equal to since.
  std::vector<std::string> calls_after(const std::string& name, const std::string& since) {
    auto c = calls(name);
    auto at = std::find(c.begin(), c.end(), since);
    return at == c.end() ? std::vector<std::string>{} : std::vector<std::string>(at + 1, c.end());
  }

  bool wait_for_call(const std::string& name, const std::string& call) {
    for (int i = 0; i < 2000; ++i) {
      auto c = calls(name);
      if (std::find(c.begin(), c.end(), call) != c.end()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The first instance, set up, with its window minimized: a later launch must bring it up.
  void start_first_minimized(test::Child& first, const std::string& extra_env = "") {
    first = start("first", {}, extra_env);
    ASSERT_TRUE(wait_for_call("first", "app-menu: open")) << err("first");
    send("first", "minimize main");
    ASSERT_TRUE(wait_for_call("first", "window main minimize"));
  }

  // A later launch records only the descriptors it found: it made no window, tray or menu.
  void expect_made_nothing(const std::string& name) {
    for (const auto& call : calls(name)) {
      EXPECT_EQ(call.rfind("fd ", 0), 0u) << "the later launch made something: " << call;
    }
  }

  // A later launch that got no answer from the running instance: it says so, ends with 0 and
  // made nothing.
  void expect_not_answered(test::Child& later, const std::string& name) {
    EXPECT_EQ(exit_status(later), 0);
    EXPECT_EQ(out(name), "[desktop] 正在运行的实例没有应答\n");
    EXPECT_TRUE(err(name).empty()) << err(name);
    expect_made_nothing(name);
  }

  // The first instance brought its minimized window up: shown, unminimized and focused.
  void expect_window_brought_up() {
    for (int i = 0; i < 2000 && calls_after("first", "window main minimize").size() < 3; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(calls_after("first", "window main minimize"),
              (std::vector<std::string>{"window main show", "window main unminimize",
                                        "window main focus"}));
  }

  // The program's exit status; a program that does not end within the limit is killed and
  // the test fails.
  int exit_status(test::Child& p) {
    if (auto raw = p.wait(30s)) {
      EXPECT_TRUE(WIFEXITED(*raw)) << "ended by a signal";
      return WIFEXITED(*raw) ? WEXITSTATUS(*raw) : -1;
    }
    if (p.signal_group(SIGKILL)) (void)p.wait(60s);
    ADD_FAILURE() << "the program did not end";
    return -1;
  }

  // The agent's folder, with the fake agent installed and running script.
  fs::path install_agent(const std::string& script) {
    fs::copy_file(FAKE_AGENT_PATH, tmp_.path() / "resources" / "brelnovax-agent",
                  fs::copy_options::overwrite_existing);
    fs::path data = home_ / ".local" / "share" / "com.brelnovax.frp";
    fs::create_directories(data);
    write_file(data / "fake-agent-script", script);
    return data;
  }

  static bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(5ms);
    return fs::exists(path);
  }

  static pid_t recorded_pid(const fs::path& record) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& l : split_lines(read_file(record))) {
        if (l.rfind("pid=", 0) == 0) return std::stoi(l.substr(4));
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  // Ended and reaped, by the shell or (once the shell is gone) by whoever inherited it.
  static bool process_gone(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
      size_t close = stat.rfind(')');
      if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir tmp_;
  fs::path home_;
  fs::path program_ = HEADLESS_SHELL_PATH;  // what start runs
  std::string shell_prefix_;                // shell text that start runs before the program
  std::map<std::string, int> control_fds_;
  std::vector<pid_t> started_;
  std::vector<int> hold_fds_;
};

// The sockets a process has open: the single-instance listener, and every connection it took.
size_t socket_count(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    n += fs::read_symlink(it->path(), link_ec).string().starts_with("socket:");
  }
  return n;
}

TEST_F(ShellProcess, LaterLaunchHandsOverAndEndsWithZero) {
  test::Child first;
  ASSERT_NO_FATAL_FAILURE(start_first_minimized(first));

  auto second = start("second", {"--minimized"});
  EXPECT_EQ(exit_status(second), 0);
  expect_made_nothing("second");
  EXPECT_TRUE(wait_for_call("first", "window main focus"));
  auto c = calls("first");
  auto at = std::find(c.begin(), c.end(), "window main minimize");
  EXPECT_EQ(std::vector<std::string>(at + 1, std::min(at + 4, c.end())),
            (std::vector<std::string>{"window main show", "window main unminimize",
                                      "window main focus"}));

  send("first", "menu quit");
  EXPECT_EQ(exit_status(first), 0);
  EXPECT_TRUE(err("first").empty()) << err("first");
  // The socket went with the first instance: a new start is a first instance again.
  auto third = start("third", {});
  ASSERT_TRUE(wait_for_call("third", "app-menu: open"));
  send("third", "menu quit");
  EXPECT_EQ(exit_status(third), 0);
}

TEST_F(ShellProcess, OneInstancePerDataFolderWithOrWithoutARuntimeFolder) {
  struct Case {
    const char* name;
    std::string first_env;
    std::string second_env;
  };
  const std::string no_runtime_folder = "XDG_RUNTIME_DIR=";
  const std::vector<Case> cases = {
      {"the first started with a runtime folder", "", no_runtime_folder},
      {"the first started without a runtime folder", no_runtime_folder, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Child first;
    ASSERT_NO_FATAL_FAILURE(start_first_minimized(first, c.first_env));

    auto second = start("second", {}, c.second_env);
    EXPECT_EQ(exit_status(second), 0);
    expect_made_nothing("second");
    expect_window_brought_up();
    send("first", "menu quit");
    EXPECT_EQ(exit_status(first), 0);
    fs::remove(tmp_.path() / "first.calls");
    fs::remove(tmp_.path() / "second.calls");
  }
}

TEST_F(ShellProcess, LaterLaunchEndsWithZeroWhenTheRunningInstanceDoesNotAnswer) {
  test::Child first;
  ASSERT_NO_FATAL_FAILURE(start_first_minimized(first));
  ASSERT_TRUE(posix::send_signal(first.pid, SIGSTOP).ok());

  auto second = start("second", {"--minimized"}, "BX_TEST_HAND_OVER_MS=200");
  expect_not_answered(second, "second");

  // Running again, the instance takes the launch after all and brings its window back.
  ASSERT_TRUE(posix::send_signal(first.pid, SIGCONT).ok());
  expect_window_brought_up();
  send("first", "menu quit");
  EXPECT_EQ(exit_status(first), 0);
}

TEST_F(ShellProcess, ALaunchAfterTheSocketWasRemovedEndsWithZeroAndTheInstanceListensAgain) {
  const fs::path socket = tmp_.path() / "runtime" / "com.brelnovax.frp.sock";
  test::Child first;
  ASSERT_NO_FATAL_FAILURE(start_first_minimized(first, "BX_TEST_SOCKET_CHECK_MS=20"));
  // Stopped, so that it cannot notice before the next launch has tried; then a cleaner of
  // temporary files takes the socket away.
  ASSERT_TRUE(posix::send_signal(first.pid, SIGSTOP).ok());
  ASSERT_TRUE(fs::remove(socket));

  auto second = start("second", {"--minimized"}, "BX_TEST_HAND_OVER_MS=200");
  expect_not_answered(second, "second");

  // Running again, the instance listens where it did, and the next launch brings its window up.
  ASSERT_TRUE(posix::send_signal(first.pid, SIGCONT).ok());
  ASSERT_TRUE(wait_for_file(socket));
  auto third = start("third", {});
  EXPECT_EQ(exit_status(third), 0);
  expect_window_brought_up();
  send("first", "menu quit");
  EXPECT_EQ(exit_status(first), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST_F(ShellProcess, NamesTakenFirstInTheTemporaryFolderDoNotStopTheProgram) {
  // No runtime folder, so the socket goes to a private folder under TMPDIR. Another account has
  // made every name there that a fixed scheme would try (as root a real other account, "nobody";
  // otherwise files of this one stand in for its folders).
  const fs::path tmp = tmp_.path() / "tmp";
  const std::string stem = "com.brelnovax.frp-" + std::to_string(::geteuid());
  for (int n = 1; n <= 16; ++n) {
    const fs::path name = tmp / (n == 1 ? stem : stem + "-" + std::to_string(n));
    ASSERT_TRUE(test::take_name_as_another_account(name)) << name;
  }
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  const std::string env = "XDG_RUNTIME_DIR=" + quoted((tmp_.path() / "missing").string());

  test::Child first;
  ASSERT_NO_FATAL_FAILURE(start_first_minimized(first, env));
  auto second = start("second", {}, env);
  EXPECT_EQ(exit_status(second), 0);
  expect_window_brought_up();
  send("first", "menu quit");
  EXPECT_EQ(exit_status(first), 0);
  // Its own folder went with it.
  EXPECT_EQ(listing(), before);
}

TEST_F(ShellProcess, AHomeWithoutFileLocksStillRunsOneInstance) {
  // flock fails with ENOLCK under the home folder, as on NFS without a lock service.
  const std::string no_locks = "BX_TEST_NO_LOCKS_UNDER=" + quoted(home_.string());
  const fs::path data = home_ / ".local" / "share" / "com.brelnovax.frp";
  test::Child first;
  ASSERT_NO_FATAL_FAILURE(start_first_minimized(first, no_locks));

  auto second = start("second", {"--minimized"}, no_locks);
  EXPECT_EQ(exit_status(second), 0);
  EXPECT_TRUE(err("second").empty()) << err("second");
  expect_made_nothing("second");
  expect_window_brought_up();
  send("first", "menu quit");
  EXPECT_EQ(exit_status(first), 0);
  EXPECT_FALSE(fs::exists(data / "single-instance.lock"));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "runtime"));

  // With no private folder for a lock in place of the data folder's, the start fails, and leaves
  // nothing behind.
  const fs::path not_a_folder = tmp_.path() / "runtime-file";
  write_file(not_a_folder, "x");
  auto failed = start("failed", {},
                      no_locks + " XDG_RUNTIME_DIR=" + quoted(not_a_folder.string()) +
                          " TMPDIR=" + quoted(not_a_folder.string()));
  EXPECT_EQ(exit_status(failed), 101);
  EXPECT_EQ(split_lines(err("failed")).size(), 1u) << err("failed");
  EXPECT_FALSE(fs::exists(data / "single-instance.lock"));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));
}

TEST_F(ShellProcess, LaunchDuringAQuitBecomesTheNextInstance) {
  // The first instance's agent ignores SIGTERM, so its quit spends the grace stopping it.
  fs::copy_file(FAKE_AGENT_PATH, tmp_.path() / "resources" / "brelnovax-agent");
  fs::path data = home_ / ".local" / "share" / "com.brelnovax.frp";
  fs::create_directories(data);
  write_file(data / "fake-agent-script-1", "ignore_term\nrecord\nout http://127.0.0.1:1/\nhang");
  // Like the real agent, it ends when its standard input closes.
  write_file(data / "fake-agent-script-2", "record\nwait_stdin");
  auto first = start("first", {});
  // Its panel address was handled, so the supervisor holds the agent and the quit stops it.
  ASSERT_TRUE(wait_for_call("first", "navigate main: http://127.0.0.1:1/"));
  send("first", "menu quit");
  // The quit is under way once the first closed its agent's standard input, the stop's first
  // step; the agent ignores SIGTERM, so the stop goes on for the whole grace.
  const pid_t agent = recorded_pid(data / "fake-agent-run-1");
  ASSERT_GT(agent, 0);
  for (int i = 0; i < 2000 && holds_input_of(first.pid, agent); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(holds_input_of(first.pid, agent)) << "the quit never began to stop the agent";
  auto second = start("second", {});
  EXPECT_EQ(exit_status(first), 0);
  // Not handed over to an instance that was going away: it runs on as the instance.
  ASSERT_TRUE(wait_for_call("second", "app-menu: open"));
  send("second", "menu quit");
  EXPECT_EQ(exit_status(second), 0);
}

TEST_F(ShellProcess, TerminalInterruptOrHangUpStopsTheAgentInOrder) {
  // The agent notes that its standard input ended (the shell's request to stop) and exits then;
  // it ignores SIGTERM so that only that request can end it.
  fs::path data = install_agent(
      "ignore_term\nrecord\nout http://127.0.0.1:1/\nwait_stdin\n"
      "touch stdin-ended");
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    for (const char* f : {"fake-agent-runs", "fake-agent-run-1", "stdin-ended"}) {
      fs::remove(data / f);
    }
    const std::string name = "job-" + std::to_string(sig);
    auto p = start(name, {});
    ASSERT_TRUE(wait_for_call(name, "navigate main: http://127.0.0.1:1/"));
    pid_t agent = recorded_pid(data / "fake-agent-run-1");
    ASSERT_GT(agent, 0);
    // What the terminal does on Ctrl-C or when it goes away: the whole foreground job.
    ASSERT_EQ(::getpgid(p.pid), p.pid);
    ASSERT_EQ(::kill(-p.pid, sig), 0);
    EXPECT_EQ(exit_status(p), 0);
    EXPECT_TRUE(wait_for_file(data / "stdin-ended")) << "the agent was killed by the signal";
    EXPECT_TRUE(process_gone(agent));
  }
}

TEST_F(ShellProcess, QuitLeavesNoHelperOfAKilledAgentRunning) {
  // The agent ignores every request to stop, so the quit ends in the kill; the tunnel it started
  // shares its process group, and is gone with it.
  fs::path data = install_agent(
      "ignore_term\nrecord\nhelper helper-pid\nout http://127.0.0.1:1/\nwait_stdin\nhang");
  auto p = start("quit", {}, "BX_TEST_STOP_GRACE_MS=200");
  ASSERT_TRUE(wait_for_call("quit", "navigate main: http://127.0.0.1:1/"));
  ASSERT_TRUE(wait_for_file(data / "helper-pid"));
  ProcessWatch helper(std::stoi(read_file(data / "helper-pid")));
  ASSERT_TRUE(helper.watching());
  pid_t agent = recorded_pid(data / "fake-agent-run-1");
  send("quit", "menu quit");
  EXPECT_EQ(exit_status(p), 0);
  EXPECT_TRUE(process_gone(agent));
  EXPECT_TRUE(helper.ends_within(10s)) << "the agent's helper outlived the quit";
}

TEST_F(ShellProcess, AgentGetsTheEnvironmentTheShellWasStartedWith) {
  fs::path data = install_agent("env BX_FROM_THE_USER BX_FROM_THE_TOOLKIT\nwait_stdin");
  auto p = start("env", {}, "BX_FROM_THE_USER=kept BX_TEST_SETENV=BX_FROM_THE_TOOLKIT=added");
  ASSERT_TRUE(wait_for_file(data / "fake-agent-env-1"));
  send("env", "menu quit");
  EXPECT_EQ(exit_status(p), 0);
  EXPECT_EQ(split_lines(read_file(data / "fake-agent-env-1")),
            (std::vector<std::string>{"BX_FROM_THE_USER=kept", "BX_FROM_THE_TOOLKIT unset"}));
}

TEST_F(ShellProcess, StandardOutputThatNobodyReadsDoesNotHoldBackTheEnd) {
  // The agent floods the shell's standard output, a pipe that nobody reads: the lines pile up
  // until the pipe is full and the shell's echo of them is stuck.
  fs::path data = install_agent("record\nflood 100000000000");
  struct Case {
    const char* name;
    std::function<void(const test::Child&)> end;
  };
  const std::vector<Case> cases = {
      {"quit", [&](const test::Child&) { send("quit", "menu quit"); }},
      {"sigterm", [](const test::Child& p) { ASSERT_EQ(::kill(p.pid, SIGTERM), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"fake-agent-runs", "fake-agent-run-1"}) fs::remove(data / f);
    auto p = start(c.name, {}, "", "", Output::kUnreadPipe);
    pid_t agent = recorded_pid(data / "fake-agent-run-1");
    ASSERT_GT(agent, 0);
    const int capacity = ::fcntl(p.stdout_read.get(), F_GETPIPE_SZ);
    int queued = 0;
    for (int i = 0; i < 2000 && queued < capacity; ++i) {
      ASSERT_EQ(::ioctl(p.stdout_read.get(), FIONREAD, &queued), 0);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(queued, capacity) << "the standard output never filled up";
    c.end(p);
    EXPECT_EQ(exit_status(p), 0);
    EXPECT_TRUE(process_gone(agent));
    EXPECT_TRUE(err(c.name).empty()) << err(c.name);
  }
}

// Reads a pipe on a thread of its own, slowly when asked to, and keeps every line that came.
class PipeReader {
 public:
  PipeReader(const posix::Fd& fd, bool slowly) {
    thread_ = std::thread([this, fd = fd.get(), slowly] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0) {
          std::lock_guard lock(mutex_);
          received_.append(buf, static_cast<size_t>(n));
        }
        if (slowly) std::this_thread::sleep_for(1ms);  // a slow terminal, not a timing guess
      }
    });
  }
  ~PipeReader() { thread_.join(); }  // the program's end closes the pipe

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return split_lines(received_);
  }
  // Waits until the agent's lines that came, and those a notice says were dropped, add up to
  // count; false when they did not within the limit.
  bool wait_for_agent_lines(uint64_t count) {
    for (int i = 0; i < 12000; ++i) {
      if (tally_echo(lines()).total() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// A standard output that nobody reads costs the agent's echoed lines and nothing else: the status
// reaches the tray, the address the window, the agent writes on; once the output is read again,
// one line says how many lines were not shown.
TEST_F(ShellProcess, StandardOutputThatNobodyReadsHoldsBackOnlyTheEcho) {
  // More than the pipe and the console hold.
  fs::path data = install_agent(
      "record\nflood 10000000\n"
      "out AGENT_STATUS: {\"registered\":true,\"frpcRunning\":true,\"tunnelCount\":2}\n"
      "out http://127.0.0.1:1/\ntouch wrote-all\nwait_stdin");
  auto p = start("p", {}, "", "", Output::kUnreadPipe);
  EXPECT_TRUE(
      wait_for_call("p", "tray main-tray tooltip: Brelnovax FRP — 已登录，frpc 运行中（隧道 2）"));
  EXPECT_TRUE(wait_for_call("p", "navigate main: http://127.0.0.1:1/"));
  EXPECT_TRUE(wait_for_file(data / "wrote-all")) << "the agent was held back";
  int queued = 0;
  EXPECT_EQ(::ioctl(p.stdout_read.get(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, ::fcntl(p.stdout_read.get(), F_GETPIPE_SZ)) << "the output was not stuck";
  {
    PipeReader reader(p.stdout_read, false);
    EXPECT_TRUE(reader.wait_for_agent_lines(100002));
    auto lines = reader.lines();
    EXPECT_GT(tally_echo(lines).dropped, 0u);
    EXPECT_EQ(tally_echo(lines).total(), 100002u);
    send("p", "menu quit");
    EXPECT_EQ(exit_status(p), 0);
  }
  EXPECT_TRUE(err("p").empty()) << err("p");
}

// A standard output left non-blocking by whoever started the program, read slowly: a full pipe is
// waited for, not taken for a failure, so no line is lost without a word.
TEST_F(ShellProcess, NonBlockingStandardOutputReadSlowlyLosesNoLine) {
  install_agent("flood 2000000\nout the last line\nwait_stdin");
  auto p = start("p", {}, "", "", Output::kNonBlockingPipe);
  {
    PipeReader reader(p.stdout_read, true);
    EXPECT_TRUE(reader.wait_for_agent_lines(20001));
    auto lines = reader.lines();
    EXPECT_EQ(tally_echo(lines).total(), 20001u);
    const std::string flood_line = "[agent] " + std::string(99, 'x');
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("[agent] ", 0) != 0 || l == flood_line || l == "[agent] the last line";
    })) << "a line cut";
    // The console holds more than the agent wrote: nothing had to be dropped.
    EXPECT_EQ(lines.back(), "[agent] the last line");
    send("p", "menu quit");
    EXPECT_EQ(exit_status(p), 0);
  }
  EXPECT_TRUE(err("p").empty()) << err("p");
}

// A signal that whoever started the program ignores stays ignored: nohup ignores SIGHUP, a shell
// ignores SIGINT for a background job. SIGTERM still ends the program in order, and so does a
// signal that was not ignored.
TEST_F(ShellProcess, SignalsIgnoredAtTheStartStayIgnored) {
  fs::path data =
      install_agent("ignore_term\nrecord\nout http://127.0.0.1:1/\nwait_stdin\ntouch stdin-ended");
  struct Case {
    const char* name;
    int ignored;  // at the start
    int sent;
  };
  const std::vector<Case> cases = {
      {"nohup, then the terminal goes away", SIGHUP, SIGHUP},
      {"a background job, then Ctrl-C", SIGINT, SIGINT},
      {"SIGINT ignored, then the terminal goes away", SIGINT, SIGHUP},
  };
  // The signals this process ignores, catches: masks of /proc/<pid>/status.
  auto mask = [](pid_t pid, const std::string& field) {
    for (const auto& l : split_lines(read_file("/proc/" + std::to_string(pid) + "/status"))) {
      if (l.rfind(field + ":", 0) == 0) return std::stoull(l.substr(field.size() + 1), nullptr, 16);
    }
    return 0ull;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"fake-agent-runs", "fake-agent-run-1", "stdin-ended"}) {
      fs::remove(data / f);
    }
    const std::string name = "job-" + std::to_string(c.ignored) + "-" + std::to_string(c.sent);
    shell_prefix_ = "trap '' " + std::to_string(c.ignored) + "; ";
    auto p = start(name, {});
    ASSERT_TRUE(wait_for_call(name, "navigate main: http://127.0.0.1:1/"));
    pid_t agent = recorded_pid(data / "fake-agent-run-1");
    ASSERT_GT(agent, 0);
    const unsigned long long bit = 1ull << (c.ignored - 1);
    EXPECT_NE(mask(p.pid, "SigIgn") & bit, 0u) << "no longer ignored";
    EXPECT_EQ(mask(p.pid, "SigCgt") & bit, 0u) << "caught";
    EXPECT_NE(mask(p.pid, "SigCgt") & (1ull << (SIGTERM - 1)), 0u);
    ASSERT_EQ(::kill(p.pid, c.sent), 0);
    if (c.sent == c.ignored) {
      // An ignored signal is discarded as it is sent; the program still answers afterwards.
      send(name, "minimize main");
      EXPECT_TRUE(wait_for_call(name, "window main minimize"));
      EXPECT_FALSE(fs::exists(data / "stdin-ended")) << "the agent was stopped";
      ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
    }
    EXPECT_EQ(exit_status(p), 0);
    EXPECT_TRUE(wait_for_file(data / "stdin-ended")) << "the agent was not stopped in order";
    EXPECT_TRUE(process_gone(agent));
  }
  shell_prefix_.clear();
}

TEST_F(ShellProcess, MinimizedStartHidesTheWindowAndTheTrayBringsItBack) {
  auto p = start("p", {"--minimized"});
  ASSERT_TRUE(wait_for_call("p", "window main hide"));
  send("p", "tray left up");
  EXPECT_TRUE(wait_for_call("p", "window main show"));
  send("p", "menu quit");
  EXPECT_EQ(exit_status(p), 0);
}

TEST_F(ShellProcess, FatalPathsEndWithStatus101AndOneReport) {
  struct Case {
    const char* name;
    std::string env;
    std::string message;
  };
  fs::path not_a_folder = tmp_.path() / "runtime-file";
  write_file(not_a_folder, "x");
  std::vector<Case> cases = {
      {"setup fails", "BX_TEST_FAIL=window", "Failed to setup app: injected failure"},
      // No usable runtime folder, and no private folder can be made either.
      {"build fails",
       "XDG_RUNTIME_DIR=" + quoted(not_a_folder.string()) +
           " TMPDIR=" + quoted(not_a_folder.string()),
       "error while building the application: plugin single-instance: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.name, {}, c.env);
    EXPECT_EQ(exit_status(p), 101);
    auto lines = split_lines(err(c.name));
    ASSERT_EQ(lines.size(), 1u) << err(c.name);
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  }
}

// The lock, the web storage and the agent's configuration all live in the data folder: one that
// another account made first (here in a data folder shared by all) ends the program before it
// writes anything there.
TEST_F(ShellProcess, DataFolderOfAnotherAccountEndsTheProgramBeforeAnythingIsWrittenThere) {
  if (::geteuid() != 0) BX_SKIP_WITHOUT_TOOL("root, to make a folder of another account");
  install_agent("record\nexit 0");
  const fs::path shared = tmp_.path() / "shared-data";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path theirs = shared / "com.brelnovax.frp";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::all);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

  auto p = start("p", {}, "XDG_DATA_HOME=" + quoted(shared.string()));
  EXPECT_EQ(exit_status(p), 101);
  EXPECT_EQ(split_lines(err("p")),
            std::vector<std::string>{
                "thread 'main' ended on a fatal error: error while building the application: "
                "plugin single-instance: cannot use the data folder \"" +
                theirs.string() + "\": the folder belongs to another account (uid 65534)"});
  EXPECT_TRUE(fs::is_empty(theirs)) << "something was written into another account's folder";
  EXPECT_EQ(fs::status(theirs).permissions(), fs::perms::all);
  EXPECT_EQ(out("p"), "");
}

// The user's own data folder, left open to others, is private before the plug-ins are through.
TEST_F(ShellProcess, OwnDataFolderIsMadePrivateAtTheStart) {
  const fs::path data = install_agent("record\nexit 0");
  fs::permissions(data, fs::perms::all);
  auto p = start("p", {}, held("p"));
  ASSERT_TRUE(wait_for_call("p", "held before setup")) << err("p");
  EXPECT_EQ(fs::status(data).permissions(), fs::perms(0700));
  release("p");
  ASSERT_TRUE(wait_for_call("p", "app-menu: open"));
  send("p", "menu quit");
  EXPECT_EQ(exit_status(p), 0);
}

TEST_F(ShellProcess, FailedSetupWhileALaterLaunchWaitsStillEndsWith101) {
  // Built and listening, held before its setup step, which is going to fail.
  auto first = start("first", {}, "BX_TEST_FAIL=window " + held("first"));
  ASSERT_TRUE(wait_for_call("first", "held before setup"));
  const size_t listening = socket_count(first.pid);
  auto second = start("second", {});
  // Once the running instance took the later launch's connection, that hand-over waits for the
  // main thread, which then fails.
  for (int i = 0; i < 2000 && socket_count(first.pid) <= listening; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(socket_count(first.pid), listening);
  release("first");
  EXPECT_EQ(exit_status(first), 101);
  auto lines = split_lines(err("first"));
  ASSERT_EQ(lines.size(), 1u) << err("first");
  EXPECT_NE(lines[0].find("Failed to setup app: injected failure"), std::string::npos) << lines[0];
  // Never answered, the later launch became the instance itself.
  ASSERT_TRUE(wait_for_call("second", "app-menu: open"));
  send("second", "menu quit");
  EXPECT_EQ(exit_status(second), 0);
}

TEST_F(ShellProcess, RuntimeFoldersThatAreNotTheUsersOwnArePassedOver) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the folder that XDG_RUNTIME_DIR names
    bool listener_of_another_user;   // who waits there to take hand-overs
  };
  const std::vector<Case> cases = {
      {"a folder open to everyone",
       [&] {
         fs::path dir = tmp_.path() / "open";
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
         return dir;
       },
       true},
      {"a folder of another user",
       [&] {
         fs::path dir = tmp_.path() / "theirs";
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         return dir;
       },
       true},
      {"a folder that does not exist", [&] { return tmp_.path() / "missing"; }, false},
      {"a file",
       [&] {
         write_file(tmp_.path() / "runtime-file", "x");
         return tmp_.path() / "runtime-file";
       },
       false},
      {"a folder too deep for a socket address",
       [&] {
         fs::path dir = tmp_.path() / std::string(110, 'd');
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
         return dir;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listener_of_another_user && ::geteuid() != 0) continue;  // needs root to be "nobody"
    const fs::path dir = c.make();
    std::optional<test::Child> foreign;
    if (c.listener_of_another_user) {
      test::Command listener;
      listener.argv = {HAND_OVER_HELPER, "foreign-listener",
                       (dir / "com.brelnovax.frp.sock").string()};
      listener.cwd = tmp_.path();
      listener.owner = tmp_.path().string();
      listener.in = listener.out = test::Stream::pipe();
      foreign = test::start(listener);
      ASSERT_TRUE(foreign->started()) << foreign->error;
      ASSERT_EQ(test::read_line(foreign->stdout_read), "listening");
    }
    auto p = start("p", {"--secret"}, "XDG_RUNTIME_DIR=" + quoted(dir.string()));
    // Started as the instance, not handed over to whoever listens there.
    const bool started = wait_for_call("p", "app-menu: open");
    EXPECT_TRUE(started) << out("p") << err("p");
    if (started) send("p", "menu quit");
    EXPECT_EQ(exit_status(p), 0);
    if (foreign) {
      foreign->stdin_write.reset();
      EXPECT_EQ(test::read_line(foreign->stdout_read), "received 0");
      EXPECT_TRUE(foreign->wait(30s)) << "the listener did not end";
    }
    fs::remove(tmp_.path() / "p.calls");
  }
}

TEST_F(ShellProcess, RestartStartsTheProgramAgainAsTheFirstInstance) {
  auto p = start("p", {});
  ASSERT_TRUE(wait_for_call("p", "app-menu: open"));
  send("p", "restart");
  // The same process, started again: a second window made by a first instance, not a hand-over.
  for (int i = 0; i < 2000; ++i) {
    auto c = calls("p");
    if (std::count(c.begin(), c.end(), "app-menu: open") == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  auto c = calls("p");
  EXPECT_EQ(std::count(c.begin(), c.end(), "window main create: index.html"), 2);
  send("p", "menu quit");
  EXPECT_EQ(exit_status(p), 0);
}

TEST_F(ShellProcess, ClosedStandardDescriptorsAreReopened) {
  // Standard input, output and error closed: the program still runs and quits cleanly.
  auto p = start("closed", {}, "", "<&- >&- 2>&-");
  ASSERT_TRUE(wait_for_call("closed", "app-menu: open"));
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_TRUE(wait_for_call("closed", "fd " + std::to_string(fd) + ": /dev/null")) << fd;
  }
  send("closed", "menu quit");
  EXPECT_EQ(exit_status(p), 0);
}

TEST_F(ShellProcess, AStartFromAnotherPlacePointsTheStartAtLoginEntryThere) {
  // Two installed copies; start at login is turned on from the first, which then goes away.
  std::vector<fs::path> places;
  for (const char* folder : {"old place", "new place"}) {
    fs::create_directories(tmp_.path() / folder);
    fs::copy_file(HEADLESS_SHELL_PATH, tmp_.path() / folder / "headless_shell");
    places.push_back(fs::canonical(tmp_.path() / folder / "headless_shell"));
  }
  const fs::path entry = home_ / ".config" / "autostart" / "Brelnovax FRP.desktop";
  auto exec_of_entry = [&] {
    for (const auto& line : split_lines(read_file(entry))) {
      if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return std::string("(none)");
  };

  program_ = places[0];
  auto first = start("first", {});
  ASSERT_TRUE(wait_for_call("first", "check autostart: off"));
  send("first", "menu autostart");
  ASSERT_TRUE(wait_for_call("first", "check autostart: on"));
  EXPECT_EQ(exec_of_entry(), "\"" + places[0].string() + "\" --minimized");
  send("first", "menu quit");
  EXPECT_EQ(exit_status(first), 0);
  fs::remove(places[0]);

  program_ = places[1];
  auto second = start("second", {});
  ASSERT_TRUE(wait_for_call("second", "check autostart: on"));
  EXPECT_EQ(exec_of_entry(), "\"" + places[1].string() + "\" --minimized");
  send("second", "menu quit");
  EXPECT_EQ(exit_status(second), 0);
  const std::string out = read_file(tmp_.path() / "second.out");
  EXPECT_EQ(out.find("开机自启"), std::string::npos) << out;
}

}  // namespace
}  // namespace bx::testing
