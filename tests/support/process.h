// Starting the programs a test runs, for a while or to their end: a program or a shell script, with
// the environment, working folder and standard descriptors the test chooses, in a process group of
// its own (which the test can signal as a whole, as a terminal does a job), and the test's marker
// (leftover_processes.h) in its environment when the test gives one.
// The child gets none of this process's other descriptors, an empty signal mask and the default
// action for every signal: it starts as a program started from a terminal does, whatever the test
// process has changed for itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/fd.h"

namespace bx::test {

// Where one of the child's standard descriptors comes from or goes to.
struct Stream {
  enum class Kind { kNull, kInherit, kPipe, kFile, kDescriptor, kLikeOutput };
  Kind kind = Kind::kNull;
  std::filesystem::path file;
  int fd = -1;

  // /dev/null.
  static Stream null() { return {}; }
  // This process's own descriptor of the same number.
  static Stream inherit() { return {Kind::kInherit, {}, -1}; }
  // A new pipe; the test's end comes back in the Child (stdin_write, stdout_read, stderr_read).
  static Stream pipe() { return {Kind::kPipe, {}, -1}; }
  // The file, truncated, or made (owner read and write only) when missing; read from for input.
  static Stream to_file(std::filesystem::path path) { return {Kind::kFile, std::move(path), -1}; }
  // A descriptor of this process's, which stays the test's.
  static Stream descriptor(int fd) { return {Kind::kDescriptor, {}, fd}; }
  // For standard error: wherever standard output goes, as "2>&1".
  static Stream like_output() { return {Kind::kLikeOutput, {}, -1}; }
};

struct Command {
  // argv[0] is the program: a path, or a name looked for in PATH.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=VALUE" each; none: this process's as it is now.
  std::optional<std::vector<std::string>> env;
  // When not empty, the environment carries owner_marker(owner) in place of any marker it had.
  std::string owner;
  // Empty: this process's working folder.
  std::filesystem::path cwd;
  Stream in;
  Stream out;
  Stream err;
  // Descriptors of this process that the child gets as its 3, 4, and so on.
  std::vector<int> extra_fds;

  // /bin/sh -c script, with params as $0, $1, and so on.
  static Command shell(const std::string& script, const std::vector<std::string>& params = {});
};

// A started program. Nothing happens to it when the object goes: a test that starts a program for
// a while ends it itself (wait, stop, signal_group), its fixture's tear-down at the latest.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid = -1;         // -1 when it could not be started (see error)
  posix::Fd stdin_write;  // with Stream::pipe() as its input
  posix::Fd stdout_read;  // with Stream::pipe() as its output
  posix::Fd stderr_read;  // with Stream::pipe() as its error output
  std::string error;      // why it could not be started

  bool started() const { return pid > 0; }
  // Whether it still runs; once it has ended it is reaped, and raw_status holds its wait status.
  bool running();
  // Its raw wait status once it has ended, waiting at most limit; none while it still runs then
  // (or when it was reaped elsewhere).
  std::optional<int> wait(std::chrono::milliseconds limit);
  const std::optional<int>& raw_status() const { return raw_status_; }
  // Sends signal to its process group. Only while it is not reaped does the group's number stay
  // its own: after that nothing is sent, and false comes back.
  bool signal_group(int signal);
  // SIGTERM to it; after grace, SIGKILL to its group. Its raw wait status once it ended.
  std::optional<int> stop(std::chrono::milliseconds grace);

 private:
  friend Child start(const Command& command);
  bool ended_ = false;
  std::optional<int> raw_status_;
  posix::Fd pidfd_;  // tells when it ends without polling; invalid where the kernel has none
};

// Starts the command; a Child that did not start says why in error.
Child start(const Command& command);

struct RunResult {
  std::optional<int> raw_status;  // none: it did not end within the limit, and was killed
  std::string output;             // what it wrote to standard output
  // Its exit status; -1 when it was ended by a signal or did not end.
  int exit_code() const;
};

// Runs the command to its end with its standard output read into the result (command.out is
// replaced by a pipe); one still running at the limit is killed with its group.
RunResult run(Command command, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Everything read from the descriptor until its end.
std::string read_all(const posix::Fd& fd);
// One line read from the descriptor, without its line feed; what came before the end when no line
// feed came.
std::string read_line(const posix::Fd& fd);

// "exit N" or "signal N", for readable expectations.
std::string describe_status(int raw_status);

}  // namespace bx::test
