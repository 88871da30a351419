#include "platform/posix/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/posix/environment.h"
#include "platform/posix/io.h"

namespace bx::posix {
namespace {

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(os_error_text(errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  // A descriptor below 3 would be overwritten by the child's own 0, 1 and 2 before it is used.
  for (Fd* fd : {&p.read, &p.write}) {
    if (fd->get() < 3) {
      int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return error(os_error_text(errno));
      *fd = Fd(moved);
    }
  }
  return p;
}

// What the child does between the fork and the exec, all of it prepared before the fork: another
// thread may hold a lock (of the allocator, say) at that moment, so that the child may only make
// system calls until it runs the program.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdin_read = -1;
  int stdout_write = -1;
  int stderr_write = -1;
  int report = -1;  // the write end on which a failure before the program runs is reported
  bool restore_open_files = false;
  rlimit open_files{};
};

// The shell ignores SIGPIPE and catches the exit signals; the agent starts with their defaults.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT};

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Every signal is blocked here (the parent blocked them for the fork). Before they are let in
  // again, no handler of the shell may be left: some write to descriptors the shell shares.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    bool listed = false;
    for (int d : kDefaultSignals) listed = listed || d == sig;
    if (listed || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
      struct sigaction to_default {};
      to_default.sa_handler = SIG_DFL;
      ::sigemptyset(&to_default.sa_mask);
      (void)::sigaction(sig, &to_default, nullptr);
    }
  }
  int report = plan.report;
  int err = 0;
  // A process group of its own: a terminal's Ctrl-C or hang-up reaches the shell's group only,
  // and the shell then stops the child in its orderly way instead of the signal killing it.
  if (::setpgid(0, 0) != 0) err = errno;
  if (err == 0 && ::dup2(plan.stdin_read, 0) < 0) err = errno;
  if (err == 0 && ::dup2(plan.stdout_write, 1) < 0) err = errno;
  if (err == 0 && ::dup2(plan.stderr_write, 2) < 0) err = errno;
  if (err == 0 && ::chdir(plan.cwd) != 0) err = errno;
  // The program raised its own limit for the web engine; the agent gets the one it started with.
  if (err == 0 && plan.restore_open_files) (void)::setrlimit(RLIMIT_NOFILE, &plan.open_files);
  // Libraries in this process (the web engine among them) open descriptors without
  // close-on-exec. An agent holding them would keep those files and sockets alive, and with
  // them the web engine's helper processes after the shell is gone. Only the report stays, on 3,
  // until the exec closes it.
  if (err == 0 && report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) {
      err = errno;
    } else {
      report = 3;
    }
  }
  if (err == 0) {
    ::closefrom(4);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The soft limit on open files that the process started with, once raise_open_file_limit kept it.
std::atomic<rlim_t> started_open_files{0};
std::atomic<bool> open_files_kept{false};

}  // namespace

Status raise_open_file_limit(rlim_t wanted, rlim_t needed) {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return error(os_error_text(errno));
  // Called first thing in the process, before any other thread runs.
  if (!open_files_kept.load(std::memory_order_acquire)) {
    started_open_files.store(now.rlim_cur, std::memory_order_relaxed);
    open_files_kept.store(true, std::memory_order_release);
  }
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < needed) {
    return error("the hard limit on open files is " + std::to_string(now.rlim_max) + "; at least " +
                 std::to_string(needed) + " are needed");
  }
  rlim_t target = now.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, now.rlim_max);
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur < target) {
    now.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &now) != 0) return error(os_error_text(errno));
  }
  return {};
}

Result<SpawnedProcess> spawn_with_pipes(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd) {
  auto in = make_pipe();
  if (!in) return in.error();
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  auto report = make_pipe();
  if (!report) return report.error();

  std::string program_text = program.string();
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.program = program_text.c_str();
  plan.argv = argv.data();
  plan.envp = started_environment();
  plan.cwd = cwd.c_str();
  plan.stdin_read = in->read.get();
  plan.stdout_write = out->write.get();
  plan.stderr_write = err->write.get();
  plan.report = report->write.get();
  if (open_files_kept.load(std::memory_order_acquire) &&
      ::getrlimit(RLIMIT_NOFILE, &plan.open_files) == 0) {
    rlim_t started = started_open_files.load(std::memory_order_relaxed);
    if (plan.open_files.rlim_max != RLIM_INFINITY) {
      started = std::min(started, plan.open_files.rlim_max);
    }
    plan.restore_open_files = started != plan.open_files.rlim_cur;
    plan.open_files.rlim_cur = started;
  }

  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return error(os_error_text(fork_error));

  // The child's copy is the only writer left; it goes with the exec, or brings the reason first.
  report->write.reset();
  int child_error = 0;
  if (read_some(report->read.get(), &child_error, sizeof child_error) ==
      static_cast<ssize_t>(sizeof child_error)) {
    // It never ran the program: nothing is left behind to reap later.
    (void)wait_blocking(pid);
    return error(os_error_text(child_error));
  }

  SpawnedProcess p;
  p.pid = pid;
  p.stdin_write = std::move(in->write);
  p.stdout_read = std::move(out->read);
  p.stderr_read = std::move(err->read);
  // Not yet waited for, so the id still names our child.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    p.pidfd = Fd(static_cast<int>(pidfd));
    ::fcntl(p.pidfd.get(), F_SETFD, FD_CLOEXEC);
  }
  return p;
}

Status send_signal(pid_t pid, int signal) {
  // 0 and negative ids name process groups, -1 every process of the user: never a child.
  if (pid <= 0) return error(os_error_text(ESRCH));
  if (::kill(pid, signal) != 0) return error(os_error_text(errno));
  return {};
}

Status send_signal_to_group(pid_t leader, int signal) {
  // 1 would name init's group, and below it kill() names the caller's group or every process.
  if (leader <= 1) return error(os_error_text(ESRCH));
  // Still this process's child, running or ended but not reaped: its id is still taken, and with
  // it the group's. Looking does not reap it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return error(os_error_text(errno));
  }
  if (::kill(-leader, signal) != 0) return error(os_error_text(errno));
  return {};
}

Result<int> wait_blocking(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return error(os_error_text(r < 0 ? errno : ECHILD));
  }
}

Result<std::optional<int>> wait_nohang(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (r < 0 && errno == EINTR) continue;
    return error(os_error_text(r < 0 ? errno : ECHILD));
  }
}

bool wait_pidfd_readable(const Fd& pidfd, int timeout_ms) {
  if (!pidfd.valid()) {
    if (timeout_ms > 0) {
      sleep_for(std::chrono::milliseconds(timeout_ms));
    }
    return false;
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace bx::posix
