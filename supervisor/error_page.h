// The error page, and the graceful stop of an agent taken out of AgentProcess.
#pragma once

#include <string_view>

#include "platform/app.h"
#include "supervisor/agent_state.h"
#include "supervisor/text.h"

namespace bx {

inline constexpr std::string_view AGENT_ERROR_PREFIX = "Agent 启动失败：";

// Replaces the main window's page body by one red, pre-wrapped text: the prefix and the detail.
// Callable on any thread; does not wait. Without a main window the text is dropped.
void show_agent_error(const ApplicationHandle& app, std::string_view detail);

// Closes the child's standard input, sends SIGTERM, checks for its exit every poll interval, and
// sends SIGKILL once the grace has passed. Records the exit status when it saw the exit.
void stop_agent_child(AgentChild& child, const AgentTimings& timings = agent_timings());

// Takes the stored child out of AgentProcess and stops it, holding the mutex meanwhile. Does
// nothing when no state, no child, or a poisoned mark.
void stop_stored_agent(const ApplicationHandle& app);

}  // namespace bx
