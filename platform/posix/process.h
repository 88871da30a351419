// Starting a child process with three pipes, signalling it and collecting its exit status, and the
// limit on open files that the process and its children get.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/result.h"

namespace bx::posix {

struct SpawnedProcess {
  pid_t pid = -1;
  Fd stdin_write;  // the child reads its descriptor 0 from the other end
  Fd stdout_read;
  Fd stderr_read;
  // Refers to this very process even after its id is reused; invalid where the kernel has no
  // process descriptors.
  Fd pidfd;
};

// Raises the soft limit on open files toward the hard limit, as far as wanted, and keeps the soft
// limit the process had before (at the first call) for the children it starts. Fails, raising
// nothing, when the hard limit is below needed.
Status raise_open_file_limit(rlim_t wanted, rlim_t needed);

// Starts program with argv = {program, args...}, the environment the shell was started with
// (started_environment), the working directory cwd, and three new pipes on its descriptors 0, 1
// and 2. The parent's ends are close-on-exec; the child starts in a process group of its own, with
// an empty signal mask, the default action for SIGPIPE, and the soft limit on open files that
// raise_open_file_limit kept (the current one when it was never called). A program that cannot be
// executed (missing, a directory, no execute permission, not executable) fails here with the
// system's text, so no child is left behind.
Result<SpawnedProcess> spawn_with_pipes(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd);

Status send_signal(pid_t pid, int signal);

// Sends signal to every process of the group that the process `leader`, a child of this process,
// was started to lead. Only while that child has not been reaped does the group's id stay its own
// (as long as the id is taken, no other process can start a group under it): for a process that is
// no unreaped child of this one, nothing is sent and the system's text of ECHILD comes back.
Status send_signal_to_group(pid_t leader, int signal);

// Blocking wait for the process; interrupted waits are repeated. The raw wait status.
Result<int> wait_blocking(pid_t pid);

// Non-blocking check: the raw wait status once the process has ended, none while it runs.
Result<std::optional<int>> wait_nohang(pid_t pid);

// Waits until the process behind pidfd has ended or timeout_ms passed (-1: no limit). Returns
// false on timeout. Without a valid pidfd, sleeps for the timeout and returns false.
bool wait_pidfd_readable(const Fd& pidfd, int timeout_ms);

}  // namespace bx::posix
