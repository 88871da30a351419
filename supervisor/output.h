// The agent's standard output and standard error: reader threads, the line protocol, the status
// model and the control panel's address.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

namespace bx {

inline constexpr std::string_view AGENT_STATUS_PREFIX = "AGENT_STATUS: ";
inline constexpr size_t STDERR_TAIL_MAX_LINES = 30;

// The agent's last reported status, kept across runs.
struct AgentStatus {
  std::optional<std::string> agent_version;
  bool registered = false;
  bool frpc_running = false;
  std::optional<uint64_t> tunnel_count;

  bool operator==(const AgentStatus&) const = default;
};
class AgentStatusState : public Guarded<AgentStatus> {};

// The registered AgentStatusState; its absence is fatal to the calling thread.
AgentStatusState& agent_status_state(const ApplicationHandle& app);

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

// What the tray shows as far as the agent thread set it, so that an unchanged status costs the
// main thread nothing.
struct TrayShown {
  std::weak_ptr<TrayIcon> tray;
  std::optional<std::string> tooltip;
  std::optional<bool> running_picture;
};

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

// The status carried by the JSON text; none when the text is not one JSON value (RFC 8259).
std::optional<AgentStatus> parse_agent_status(std::string_view json_text);

std::string tray_tooltip(const AgentStatus& status);
// Sets the tooltip and picture of the status where they differ from what is shown.
void update_tray_status(const ApplicationHandle& app, const AgentStatus& status, TrayShown& shown);

// The text from the first "http://" (else "https://") to the end of the line, trimmed.
std::optional<std::string_view> extract_panel_url(std::string_view line);

}  // namespace bx
