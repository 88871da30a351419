// The agent's status lines: the status they carry, kept for the program, and what the tray icon
// shows of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/guarded.h"

namespace bx {

inline constexpr std::string_view AGENT_STATUS_PREFIX = "AGENT_STATUS: ";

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

// What the tray shows as far as the agent thread set it, so that an unchanged status costs the
// main thread nothing.
struct TrayShown {
  std::weak_ptr<TrayIcon> tray;
  std::optional<std::string> tooltip;
  std::optional<bool> running_picture;
};

// The status carried by the JSON text; none when the text is not one JSON value (RFC 8259).
std::optional<AgentStatus> parse_agent_status(std::string_view json_text);

std::string tray_tooltip(const AgentStatus& status);
// Sets the tooltip and picture of the status where they differ from what is shown.
void update_tray_status(const ApplicationHandle& app, const AgentStatus& status, TrayShown& shown);

// When the line is a status line whose JSON parses: replaces the record in AgentStatusState, then
// updates the tray, and returns true. Otherwise nothing is done and the line is an ordinary one.
bool apply_status_line(const ApplicationHandle& app, std::string_view line, TrayShown& shown);

}  // namespace bx
