// A supervisor on the headless platform, with a temporary data folder, a resource folder holding
// the fake agent, and the shell's standard output captured in a file. Every agent a test starts
// carries the test's marker (tests/support/leftover_processes.h) in its environment, and so does
// whatever the agent starts; the tear-down fails when any of those is still running.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless_app.h"
#include "platform/posix/console.h"
#include "platform/text.h"
#include "supervisor/agent_process.h"
#include "supervisor/page.h"
#include "supervisor/status.h"
#include "supervisor/supervisor.h"
#include "tests/support/files.h"
#include "tests/support/leftover_processes.h"

namespace bx::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::read_file;
using test::split_lines;
using test::TempDir;
using test::write_file;

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// How many of the agent's lines a line says were dropped because standard output did not keep up;
// 0 for any other line.
inline uint64_t dropped_agent_lines(const std::string& line) {
  if (line.rfind("[desktop] 标准输出未及时读取，", 0) != 0) return 0;
  const std::string head = "Agent 的 ";
  size_t at = line.find(head);
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + head.size()));
}

// The agent's lines echoed, and those that notices say were dropped.
struct EchoTally {
  uint64_t shown = 0;
  uint64_t dropped = 0;
  uint64_t total() const { return shown + dropped; }
};
inline EchoTally tally_echo(const std::vector<std::string>& lines) {
  EchoTally t;
  for (const auto& l : lines) {
    t.shown += l.rfind("[agent] ", 0) == 0;
    t.dropped += dropped_agent_lines(l);
  }
  return t;
}

// The script text of an error page with the detail, as the page scripts carry it.
inline std::string page(const std::string& detail) {
  return js_string_literal(std::string("Agent 启动失败：") + detail);
}

// A process that is neither running nor a zombie of ours.
inline bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

inline int open_fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Watches a process that need not be a child of the test (one that an agent started, say) until
// it ends; one still running when the watch goes is killed, so that a failing test leaves nothing.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid)
      : pidfd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch() {
    if (pidfd_ < 0) return;
    if (!ended(0)) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    ::close(pidfd_);
  }
  bool watching() const { return pidfd_ >= 0; }
  bool ends_within(std::chrono::milliseconds limit) const {
    return ended(static_cast<int>(limit.count()));
  }

 private:
  bool ended(int timeout_ms) const {
    pollfd p{pidfd_, POLLIN, 0};
    return pidfd_ >= 0 && ::poll(&p, 1, timeout_ms) == 1;
  }
  int pidfd_;
};

// Whether holder still has a descriptor of the pipe that is the agent's standard input: the
// shell closes its end to ask the agent to exit, which a test can see from outside. False once
// the agent's input is no pipe (it ended, or was never started so).
inline bool holds_input_of(pid_t holder, pid_t agent) {
  std::error_code ec;
  const fs::path input = fs::read_symlink("/proc/" + std::to_string(agent) + "/fd/0", ec);
  if (ec || !input.string().starts_with("pipe:")) return false;
  for (fs::directory_iterator it("/proc/" + std::to_string(holder) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec) == input) return true;
  }
  return false;
}

class SupervisorHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The usual mask, whatever the runner's: the fake agent installs its upgrade under it, and an
    // upgrade that others may change is not run.
    old_mask_ = ::umask(022);
    // The supervisor gives its agents the environment of this process.
    if (const char* owner = ::getenv(test::kOwnerVariable)) old_owner_ = owner;
    ::setenv(test::kOwnerVariable, tmp_.path().c_str(), 1);
    fds_before_ = open_fd_count();
    data_ = tmp_.path() / "data";
    resources_ = tmp_.path() / "resources";
    fs::create_directories(resources_);
    app_ = headless::HeadlessApp::create();
    app_->set_data_dir(data_);
    app_->set_resource_dir(resources_);
    app_->states().manage(std::make_shared<AgentProcess>());
    app_->states().manage(std::make_shared<AgentStatusState>());
    window_ = app_->create_window("main");
    window_->finish_load();
    tray_ = app_->create_tray("main-tray");
    app_->states().manage(timings_);
    set_timings({.start_timeout = 2s,
                 .stop_grace = 300ms,
                 .stop_poll_interval = 10ms,
                 .upgrade_first_delay = 20ms,
                 .upgrade_max_delay = 100ms});
    output_path_ = tmp_.path() / "stdout.txt";
    output_fd_ = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    console::set_fd(output_fd_);
    // The tests check the echo of floods line for line: no line may be dropped because the
    // console's writer was not scheduled for a moment on a busy machine. The tests of dropped
    // lines set the shipped cap.
    console::set_buffer_cap(64 * 1024 * 1024);
  }

  void TearDown() override {
    console::set_fd(STDOUT_FILENO);
    console::set_buffer_cap(console::BUFFER_CAP);
    ::close(output_fd_);
    app_.reset();
    window_.reset();
    tray_.reset();
    // Every agent was reaped: none left running, none left as a zombie.
    pid_t left = 0;
    for (int i = 0; i < 500; ++i) {
      left = ::waitpid(-1, nullptr, WNOHANG);
      if (left != 0) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(left, -1) << (left == 0 ? "an agent was left running" : "an agent was not reaped");
    // Nor anything an agent started: what still holds its output lets go now, and everything else
    // has ended with its agent or ends by itself in a moment.
    release_holders();
    if (old_owner_) {
      ::setenv(test::kOwnerVariable, old_owner_->c_str(), 1);
    } else {
      ::unsetenv(test::kOwnerVariable);
    }
    // Reader threads end when the agent's pipes close; give them a moment before counting.
    for (int i = 0; i < 500 && open_fd_count() > fds_before_; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor leaked";
    ::umask(old_mask_);
  }

  // In the environment of every agent the test starts, and of whatever those start.
  std::string marker() const { return test::owner_marker(tmp_.path().string()); }

  // Lets go of the processes that the agents in the data folder left holding their output
  // (hold_output, keep_writing), and waits until nothing that the test's agents started runs any
  // more; what still runs then fails the test and is killed. A test that gives the data folder up
  // calls it first: in a folder that is gone, nothing can be let go.
  void release_holders() {
    if (fs::is_directory(data_)) write_file(data_ / "release-holder", "");
    test::expect_no_process_left(marker());
  }

  // The supervisor's clocks from now on; set before the agent thread starts.
  void set_timings(const AgentTimings& timings) { *timings_ = timings; }

  // Puts the fake agent where the shell looks for it.
  void install_agent(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(FAKE_AGENT_PATH, where, fs::copy_options::overwrite_existing);
  }
  fs::path bundled_agent() const { return resources_ / "brelnovax-agent"; }

  // The script of every start, or of the n-th start only.
  void script(const std::string& text, int run = 0) {
    fs::create_directories(data_);
    write_file(
        data_ / (run == 0 ? "fake-agent-script" : "fake-agent-script-" + std::to_string(run)),
        text);
  }

  // Starts the agent thread; the test's thread serves as the main thread while it waits.
  void start_agent_thread() {
    agent_done_ = false;
    agent_thread_ = std::thread([this] {
      agent_supervisor_thread(app_);
      agent_done_ = true;
      app_->post([] {});  // wake the loop
    });
  }
  bool agent_thread_done() const { return agent_done_.load(); }
  // Runs the main thread until the agent thread has ended, at most for the limit; then stops the
  // agent so that the thread can end, and joins it. False when it did not end in time.
  bool join_agent_thread(std::chrono::milliseconds limit) {
    bool finished = app_->run_until([&] { return agent_done_.load(); }, limit);
    if (!finished) {
      stop_stored_agent(app_);  // unblock the thread before failing
      app_->run_until([&] { return agent_done_.load(); }, 10s);
    }
    agent_thread_.join();
    app_->run_for(0ms);  // drain posted page operations
    return finished;
  }

  // Runs the agent thread to its end while the test's thread serves as the main thread.
  void run_supervisor(std::chrono::milliseconds limit = 20s) {
    start_agent_thread();
    ASSERT_TRUE(join_agent_thread(limit)) << "the agent thread did not end in time";
  }

  std::vector<std::string> output() {
    EXPECT_TRUE(console::flush_and_wait(10s)) << "the captured output was not written";
    return split_lines(read_file(output_path_));
  }
  std::vector<std::string> calls() { return app_->calls(); }
  std::vector<std::string> scripts() { return window_->executed_scripts(); }

  // The error texts shown, in order, read back from the evaluated page scripts.
  std::vector<std::string> error_pages() {
    std::vector<std::string> texts;
    const std::string head = "el.textContent = ";
    for (const auto& s : scripts()) {
      if (s.find("createElement('div')") == std::string::npos) continue;
      size_t a = s.find(head) + head.size();
      size_t b = s.rfind("; document.body.replaceChildren(el);");
      texts.push_back(s.substr(a, b - a));
    }
    return texts;
  }

  AgentStatus status() { return *agent_status_state(app_).lock(); }

  fs::path run_record(int n) const { return data_ / ("fake-agent-run-" + std::to_string(n)); }
  pid_t recorded_pid(int n) const {
    for (const auto& l : split_lines(read_file(run_record(n)))) {
      if (l.rfind("pid=", 0) == 0) return std::stoi(l.substr(4));
    }
    return -1;
  }

  TempDir tmp_;
  fs::path data_;
  fs::path resources_;
  std::shared_ptr<headless::HeadlessApp> app_;
  std::shared_ptr<headless::HeadlessWindow> window_;
  std::shared_ptr<headless::HeadlessTray> tray_;
  fs::path output_path_;
  int output_fd_ = -1;
  int fds_before_ = 0;
  mode_t old_mask_ = 022;
  std::optional<std::string> old_owner_;
  std::shared_ptr<AgentTimings> timings_ = std::make_shared<AgentTimings>();
  std::thread agent_thread_;
  std::atomic<bool> agent_done_{false};
};

}  // namespace bx::testing
