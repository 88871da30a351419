// The agent's standard output and standard error: their reader threads, and what a line of
// standard output does (its echo, its status, the control panel's address).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/channel.h"
#include "platform/guarded.h"
#include "platform/posix/fd.h"
#include "supervisor/status.h"

namespace bx {

inline constexpr size_t STDERR_TAIL_MAX_LINES = 30;

// The longest line of standard output that is taken as one line. Longer ones are echoed in pieces
// as they come, and are neither status lines nor searched for an address.
inline constexpr size_t AGENT_OUTPUT_LINE_MAX = 1024 * 1024;
// The longest line of standard error that the tail keeps; the rest of a longer line is dropped.
inline constexpr size_t STDERR_LINE_MAX = 16 * 1024;
// Batches queued between the standard-output reader and the agent thread. A full channel holds
// the reader back, and with it the agent's writes, instead of growing without end.
inline constexpr size_t OUTPUT_CHANNEL_CAPACITY = 8;

// One or more lines of standard output in the order read, each ended by a line feed.
struct OutputLines {
  std::string text;
  // Where in text the lines start that are only echoed: lines that are not UTF-8 (shown with
  // U+FFFD) and pieces of over-long lines. Ascending.
  std::vector<size_t> echo_only;
};
using OutputLineChannel = Channel<OutputLines>;

struct StderrTailLines {
  std::deque<std::string> lines;  // oldest first, at most STDERR_TAIL_MAX_LINES
  bool ended = false;             // the reader has seen the end of standard error
};
class StderrTail : public Guarded<StderrTailLines> {
 public:
  std::condition_variable ended_changed;
};

// Thread bodies: each closes its pipe when it ends. Each also ends once the agent process (behind
// pidfd, when valid) has ended, after taking what the pipe already holds, so that a process the
// agent started and that keeps the pipe open cannot hold a run back. Standard error is read on
// for the settle time after the end.
void read_output_lines(posix::Fd pipe, std::shared_ptr<posix::Fd> pidfd,
                       OutputLineChannel::Sender sender);
void collect_stderr_tail(posix::Fd pipe, std::shared_ptr<posix::Fd> pidfd,
                         std::shared_ptr<StderrTail> tail, std::chrono::milliseconds settle);

// Echoes the line, applies a status line, and looks for the panel's address until one was taken.
void handle_output_line(const ApplicationHandle& app, std::string_view line, bool& panel_url_seen,
                        TrayShown& shown);

// The text from the first "http://" (else "https://") to the end of the line, trimmed.
std::optional<std::string_view> extract_panel_url(std::string_view line);

}  // namespace bx
