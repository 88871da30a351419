// The signals that ask the program to exit: they must reach the loop instead of ending the
// process on the spot, which would leave the agent running without its supervisor.
#include "platform/posix/exit_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bx::posix {
namespace {

bool readable_now(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ExitSignals, EachSignalTurnsTheDescriptorReadableInsteadOfEndingTheProcess) {
  Result<int> fd = exit_signal_fd();
  ASSERT_TRUE(fd.ok()) << fd.error().text;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    EXPECT_FALSE(readable_now(*fd));
    // The handler has run in this thread by the time raise returns.
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(readable_now(*fd));
    EXPECT_TRUE(take_exit_signals());
    EXPECT_FALSE(readable_now(*fd)) << "the pipe was not emptied";
    EXPECT_FALSE(take_exit_signals()) << "one signal reported twice";
  }
  // Several signals before the loop looks are one request.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(take_exit_signals());
  EXPECT_FALSE(take_exit_signals());

  Result<int> again = exit_signal_fd();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *fd) << "the handlers were installed a second time, on another pipe";
}

// A program with no loop of descriptors (the test program of the shell) has a thread of its own
// for them. Run in a child, which the signal must not end before the callback ran; forked, not
// started with the tests' helper (tests/support/process.h), as what it runs is this program's own
// code.
TEST(ExitSignals, AWatchingThreadCallsBackForASignalFromAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Status s = watch_exit_signals([] { ::_exit(7); });
    if (!s) ::_exit(2);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not watch the signals";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace bx::posix
