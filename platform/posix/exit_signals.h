// SIGTERM (logout, kill), SIGINT (Ctrl-C) and SIGHUP (the terminal went away) end the program
// through its exit request, so that the agent is stopped gracefully rather than orphaned. The
// handlers only write to a pipe; the event loop, or a thread of its own, reads it.
#pragma once

#include <functional>

#include "platform/result.h"

namespace bx::posix {

// Installs the handlers, once for the process, and gives the read end of their pipe: it turns
// readable when one of the signals has come. It does not block. A signal that the process ignores
// by then (as it inherited it from nohup or a shell) is left ignored.
Result<int> exit_signal_fd();

// Empties the pipe; true when a signal had come since the last call.
bool take_exit_signals();

// For a loop with no descriptor to watch: a thread of its own calls on_exit whenever one of the
// signals has come.
Status watch_exit_signals(std::function<void()> on_exit);

}  // namespace bx::posix
