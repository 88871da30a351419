#include "shell/entry.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <exception>

#include "platform/posix/console.h"
#include "platform/posix/environment.h"
#include "shell/shell.h"

namespace bx {

void run_shell(const std::function<std::unique_ptr<Platform>()>& make_platform) {
  // Before any library can add to it: the agent gets the environment the user started us with.
  posix::freeze_environment();
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free descriptor, which is this one.
      (void)::open("/dev/null", O_RDWR);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::unique_ptr<Platform> platform = make_platform();
    app_main(*platform);
  } catch (const std::exception& e) {
    console::flush_before_exit();
    print_error_line(std::string("thread 'main' ended on a fatal error: ") + e.what());
  } catch (...) {
    console::flush_before_exit();
    print_error_line("thread 'main' ended on a fatal error");
  }
  ::_exit(101);
}

}  // namespace bx
