// The agent thread: start the agent, watch its output and its end, restart it after an upgrade.
#pragma once

#include <chrono>
#include <optional>

#include "platform/app.h"
#include "supervisor/agent_process.h"

namespace bx {

// The wait before the agent is started again after it exited for an upgrade, given the wait
// before the run that just ended (none before the first) and how long that run lasted: none after
// a run of at least the quick-run time, else the first delay, then twice the one before, up to the
// maximum.
std::chrono::milliseconds next_upgrade_delay(std::chrono::milliseconds previous,
                                             std::chrono::steady_clock::duration run_length,
                                             const AgentTimings& timings);

// Body of the detached agent thread.
void agent_supervisor_thread(const ApplicationHandle& app);

// Runs the agent until a run ends in a visible way (error page or exit request). An error comes
// only from steps that could not show an error page themselves.
Status run_agent_supervisor(const ApplicationHandle& app);

}  // namespace bx
