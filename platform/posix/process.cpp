#include "platform/posix/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<SpawnedProcess> spawn_with_pipes(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd) {
  auto in = make_pipe();
  if (!in) return in.error();
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  // Libraries in this process (the web engine among them) open descriptors without
  // close-on-exec. An agent holding them would keep those files and sockets alive, and with
  // them the web engine's helper processes after the shell is gone.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());

  // The shell ignores SIGPIPE and may block signals on its threads; the agent must start clean.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, sig);
  sigset_t mask;
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &mask);
  // A process group of its own: a terminal's Ctrl-C or hang-up reaches the shell's group only,
  // and the shell then stops the child in its orderly way instead of the signal killing it.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return error(os_error_text(rc));

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc starts the child with CLONE_VFORK and reports a failed exec as the result here.
  rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(),
                     started_environment());
  if (rc != 0) return error(os_error_text(rc));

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
