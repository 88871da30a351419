// The agent's standard output and standard error: reader threads, the line protocol, the status
// model and the control panel's address.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/channel.h"
#include "platform/guarded.h"
#include "platform/posix/fd.h"
#include "supervisor/agent_state.h"

namespace bx {

inline constexpr std::string_view AGENT_STATUS_PREFIX = "AGENT_STATUS: ";
inline constexpr const char* TRAY_ID = "main-tray";

// Carries the agent's standard-output lines; each item holds one or more whole lines, each ended
// by a line feed, in the order read.
using OutputLineChannel = Channel<std::string>;

struct StderrTailLines {
  std::deque<std::string> lines;  // oldest first, at most STDERR_TAIL_MAX_LINES
  bool ended = false;             // the reader has seen the end of standard error
};
class StderrTail : public Guarded<StderrTailLines> {
 public:
  std::condition_variable ended_changed;
};

// Thread bodies: each closes its pipe when it ends.
void read_output_lines(posix::Fd pipe, OutputLineChannel::Sender sender);
void collect_stderr_tail(posix::Fd pipe, std::shared_ptr<StderrTail> tail);

// Echoes the line, applies a status line, and looks for the panel's address until one was taken.
void handle_output_line(const ApplicationHandle& app, std::string_view line, bool& panel_url_seen);

// The status carried by the JSON text; none when the text is not one JSON value (RFC 8259).
std::optional<AgentStatus> parse_agent_status(std::string_view json_text);

std::string tray_tooltip(const AgentStatus& status);
void update_tray_status(const ApplicationHandle& app, const AgentStatus& status);

// The text from the first "http://" (else "https://") to the end of the line, trimmed.
std::optional<std::string_view> extract_panel_url(std::string_view line);

}  // namespace bx
