// The agent thread: start the agent, watch its output and its end, restart it after an upgrade.
#pragma once

#include <chrono>
#include <optional>

#include "platform/app.h"

namespace bx {

// Body of the detached agent thread.
void agent_supervisor_thread(const ApplicationHandle& app);

// Runs the agent until a run ends in a visible way (error page or exit request). An error comes
// only from steps that could not show an error page themselves.
Status run_agent_supervisor(const ApplicationHandle& app);

}  // namespace bx
