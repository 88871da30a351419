#include "platform/posix/exit_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/io.h"
#include "platform/threads.h"

namespace bx::posix {
namespace {

// Written by the signal handler, read by the event loop.
int signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  int saved = errno;
  char byte = 1;
  // A full pipe tells already that a signal came.
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

Result<int> install_handlers() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return error(os_error_text(errno));
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction inherited;
    if (::sigaction(sig, nullptr, &inherited) != 0) return error(os_error_text(errno));
    // Whoever started the program ignores it so that it must not end the program: nohup for
    // SIGHUP, a shell for SIGINT in a background job. That choice stays.
    if ((inherited.sa_flags & SA_SIGINFO) == 0 && inherited.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &action, nullptr) != 0) return error(os_error_text(errno));
  }
  return signal_pipe[0];
}

}  // namespace

Result<int> exit_signal_fd() {
  static const Result<int> installed = install_handlers();
  return installed;
}

bool take_exit_signals() {
  Result<int> fd = exit_signal_fd();
  if (!fd) return false;
  bool came = false;
  char buf[64];
  while (read_some(*fd, buf, sizeof buf) > 0) came = true;
  return came;
}

Status watch_exit_signals(std::function<void()> on_exit) {
  Result<int> fd = exit_signal_fd();
  if (!fd) return fd.error();
  spawn_detached([fd = *fd, on_exit = std::move(on_exit)] {
    for (;;) {
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      if (take_exit_signals()) on_exit();
    }
  });
  return {};
}

}  // namespace bx::posix
