/*
 * Starts child processes for tests through posix_spawn. start turns a Command into spawn file
 * actions (through Descriptors), attributes and an environment carrying the test's marker. It then
 * spawns the child as leader of a new process group and opens a pidfd for it. Child tracks that
 * one process until it is reaped: running reaps without blocking, wait sleeps on the pidfd or in
 * short slices, and stop and signal_group build on both. run reads standard output to its end
 * before waiting.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "tests/support/leftover_processes.h"

extern char** environ;

namespace bx::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time left, as a poll timeout kept between 0 and 1000 ms, so poll never waits forever and wakes
// at least once a second: 2500 ms left gives 1000, a passed deadline gives 0.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// The file actions that give the child its descriptors, and the test's ends of the pipes.
class Descriptors {
 public:
  Descriptors() { posix_spawn_file_actions_init(&actions_); }
  ~Descriptors() { posix_spawn_file_actions_destroy(&actions_); }
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // The child's descriptor target from stream; false (with error) when a pipe cannot be made.
  bool add(int target, const Stream& stream, posix::Fd& test_end, std::string& error) {
    switch (stream.kind) {
      case Stream::Kind::kNull:
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        return true;
      case Stream::Kind::kInherit:
        return true;
      case Stream::Kind::kPipe: {
        int fds[2];
        // Both ends are close-on-exec, so neither leaks into this or any other child; dup2 gives
        // the child a copy of its end without that flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
          error = std::string("cannot make a pipe: ") + std::strerror(errno);
          return false;
        }
        const int child_end = target == 0 ? fds[0] : fds[1];
        test_end = posix::Fd(target == 0 ? fds[1] : fds[0]);
        // Held until Descriptors goes, after the spawn, so the test's copy of the child end closes
        // and the test's end sees the end of data once the child side closes.
        child_ends_.emplace_back(child_end);
        posix_spawn_file_actions_adddup2(&actions_, child_end, target);
        return true;
      }
      case Stream::Kind::kFile:
        paths_.push_back(stream.file.string());
        posix_spawn_file_actions_addopen(&actions_, target, paths_.back().c_str(),
                                         target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        return true;
      case Stream::Kind::kDescriptor:
        posix_spawn_file_actions_adddup2(&actions_, stream.fd, target);
        return true;
      case Stream::Kind::kLikeOutput:
        // Copies the child's descriptor 1 as the earlier actions set it, so start must add
        // standard output before standard error, as it does.
        posix_spawn_file_actions_adddup2(&actions_, 1, target);
        return true;
    }
    return true;
  }

  // The descriptors become the child's first after its standard ones, and it gets no other.
  void add_extra(const std::vector<int>& fds) {
    // Two extra descriptors give first_free 5: they become the child's 3 and 4, and everything
    // from 5 up is closed.
    const int first_free = 3 + static_cast<int>(fds.size());
    // Moved above every number they go to first, so that one is never overwritten before it has
    // been passed on.
    for (size_t i = 0; i < fds.size(); ++i) {
      child_ends_.emplace_back(::fcntl(fds[i], F_DUPFD_CLOEXEC, first_free));
      posix_spawn_file_actions_adddup2(&actions_, child_ends_.back().get(),
                                       3 + static_cast<int>(i));
    }
    // Closes the temporary copies and every other descriptor in the child, leaving only 0 to 2 and
    // the extra ones.
    posix_spawn_file_actions_addclosefrom_np(&actions_, first_free);
  }

  void add_cwd(const std::filesystem::path& cwd) {
    if (cwd.empty()) return;
    paths_.push_back(cwd.string());
    // Added after the stream actions, so relative file paths in those are opened from this
    // process's working folder, not from cwd.
    posix_spawn_file_actions_addchdir_np(&actions_, paths_.back().c_str());
  }

 private:
  posix_spawn_file_actions_t actions_;
  std::vector<posix::Fd> child_ends_;  // closed here once the child has its copies
  std::vector<std::string> paths_;     // kept alive for the actions, which point into them
};

std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> env;
  if (command.env) {
    env = *command.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  if (!command.owner.empty()) {
    const std::string name = std::string(kOwnerVariable) + "=";
    // Any marker already there is dropped, so the child sees exactly one: BX_TEST_OWNER=old gives
    // way to the test's value.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(owner_marker(command.owner));
  }
  return env;
}

// The pointers point into strings, which must not change or go until spawn returns; the trailing
// null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Command Command::shell(const std::string& script, const std::vector<std::string>& params) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  c.argv.insert(c.argv.end(), params.begin(), params.end());
  return c;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  // other is left with pid -1, so it reads as not started and its running and signal_group do
  // nothing.
  pid = std::exchange(other.pid, -1);
  stdin_write = std::move(other.stdin_write);
  stdout_read = std::move(other.stdout_read);
  stderr_read = std::move(other.stderr_read);
  error = std::move(other.error);
  ended_ = other.ended_;
  raw_status_ = std::move(other.raw_status_);
  pidfd_ = std::move(other.pidfd_);
  return *this;
}

Child start(const Command& command) {
  Child child;
  if (command.argv.empty()) {
    child.error = "no program to start";
    return child;
  }
  Descriptors descriptors;
  // Streams are added 0, 1, 2 in that order, which like_output depends on; the first failure stops
  // the rest and leaves its reason in error.
  if (!descriptors.add(0, command.in, child.stdin_write, child.error) ||
      !descriptors.add(1, command.out, child.stdout_read, child.error) ||
      !descriptors.add(2, command.err, child.stderr_read, child.error)) {
    return child;
  }
  descriptors.add_extra(command.extra_fds);
  descriptors.add_cwd(command.cwd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETPGROUP with group 0 makes the child leader of a new group numbered as its pid, which
  // signal_group relies on with kill(-pid).
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argv = command.argv;
  std::vector<std::string> env = environment_of(command);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  // A name without a slash, such as Xvfb, is looked up in PATH; /bin/sh or ./tool is used as
  // given.
  const bool search = argv[0].find('/') == std::string::npos;
  pid_t pid = -1;
  const int rc = search ? ::posix_spawnp(&pid, argv[0].c_str(), descriptors.actions(), &attr,
                                         argv_pointers.data(), env_pointers.data())
                        : ::posix_spawn(&pid, argv[0].c_str(), descriptors.actions(), &attr,
                                        argv_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    child.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    child.stdin_write.reset();
    child.stdout_read.reset();
    child.stderr_read.reset();
    return child;
  }
  child.pid = pid;
  // Not reaped yet, the number is the child's alone.
  child.pidfd_ = posix::Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return child;
}

bool Child::running() {
  if (pid <= 0 || ended_) return false;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    // Any other result ends tracking: got == pid reaped it here, while an error (it was reaped
    // elsewhere, say) leaves raw_status_ empty.
    ended_ = true;
    if (got == pid) raw_status_ = status;
    pidfd_.reset();
    return false;
  }
}

std::optional<int> Child::wait(milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // The pidfd turns readable when the child ends; poll waits at most a second each pass, and
    // running then reaps it.
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, ms_until(deadline));
    } else {
      std::this_thread::sleep_for(std::min(milliseconds(5), limit));
    }
  }
  return raw_status_;
}

bool Child::signal_group(int signal) {
  if (!running()) return false;
  return ::kill(-pid, signal) == 0;
}

std::optional<int> Child::stop(milliseconds grace) {
  // SIGTERM goes only to the child itself, while the SIGKILL after grace goes to its whole group.
  if (running()) ::kill(pid, SIGTERM);
  if (auto status = wait(grace)) return status;
  signal_group(SIGKILL);
  return wait(std::chrono::seconds(60));
}

RunResult run(Command command, milliseconds limit) {
  RunResult result;
  command.out = Stream::pipe();
  Child child = start(command);
  if (!child.started()) {
    result.output = child.error;
    return result;
  }
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    pollfd p{child.stdout_read.get(), POLLIN, 0};
    // Reads until the pipe's end of data, which comes once every holder of the write end (children
    // of the child included) has closed it, or until the deadline.
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t n = ::read(child.stdout_read.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<size_t>(n));
    }
    if (Clock::now() >= deadline) break;
  }
  // What is left of the limit, or zero once it has passed, in which case wait checks just once
  // whether the child ended.
  result.raw_status = child.wait(std::chrono::duration_cast<milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration::zero())));
  if (!result.raw_status) {
    child.signal_group(SIGKILL);
    (void)child.wait(std::chrono::seconds(60));
  }
  return result;
}

int RunResult::exit_code() const {
  return raw_status && WIFEXITED(*raw_status) ? WEXITSTATUS(*raw_status) : -1;
}

std::string read_all(const posix::Fd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string read_line(const posix::Fd& fd) {
  std::string line;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string describe_status(int raw_status) {
  if (WIFEXITED(raw_status)) return "exit " + std::to_string(WEXITSTATUS(raw_status));
  if (WIFSIGNALED(raw_status)) return "signal " + std::to_string(WTERMSIG(raw_status));
  return "status " + std::to_string(raw_status);
}

}  // namespace bx::test
