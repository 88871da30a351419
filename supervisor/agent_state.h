// The shared records of the agent's life: the running child and its last reported status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/guarded.h"
#include "platform/posix/fd.h"

namespace bx {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds AGENT_START_TIMEOUT = 45s;
inline constexpr int AGENT_UPGRADE_EXIT_CODE = 42;
inline constexpr size_t STDERR_TAIL_MAX_LINES = 30;
inline constexpr std::chrono::milliseconds AGENT_STOP_GRACE = 3s;
inline constexpr std::chrono::milliseconds AGENT_STOP_POLL_INTERVAL = 100ms;
// How long standard error is still read after the agent ended: a process the agent started may
// still be writing the reason for the failure, or may hold the pipe open for good.
inline constexpr std::chrono::milliseconds STDERR_TAIL_SETTLE_TIME = 500ms;
// An upgrade exit after a run shorter than this counts as quick: quick ones in a row are spaced
// out, starting at the first delay and doubling up to the last, so that an agent that always
// asks for a restart cannot make the shell start it hundreds of times a second.
inline constexpr std::chrono::milliseconds AGENT_UPGRADE_QUICK_RUN = 10s;
inline constexpr std::chrono::milliseconds AGENT_UPGRADE_FIRST_DELAY = 1s;
inline constexpr std::chrono::milliseconds AGENT_UPGRADE_MAX_DELAY = 60s;

// The supervisor's clocks, shipped with the values above; tests shorten them.
struct AgentTimings {
  std::chrono::milliseconds start_timeout = AGENT_START_TIMEOUT;
  std::chrono::milliseconds stop_grace = AGENT_STOP_GRACE;
  std::chrono::milliseconds stop_poll_interval = AGENT_STOP_POLL_INTERVAL;
  std::chrono::milliseconds stderr_settle = STDERR_TAIL_SETTLE_TIME;
  std::chrono::milliseconds upgrade_quick_run = AGENT_UPGRADE_QUICK_RUN;
  std::chrono::milliseconds upgrade_first_delay = AGENT_UPGRADE_FIRST_DELAY;
  std::chrono::milliseconds upgrade_max_delay = AGENT_UPGRADE_MAX_DELAY;
};
AgentTimings agent_timings();
void set_agent_timings(const AgentTimings& timings);

// One started agent process. Releasing it closes the pipe ends it still holds; it never signals
// the process and never waits for it.
struct AgentChild {
  pid_t pid = -1;
  // The raw wait status once the process was reaped; from then on its id may name another process
  // and no signal is sent to it.
  std::optional<int> exit_status;
  posix::Fd stdin_pipe;  // closing it asks the agent to exit
  posix::Fd stdout_pipe;
  posix::Fd stderr_pipe;
  // Lets a waiter sleep until the process ends without holding the AgentProcess mutex; shared so
  // that it outlives a child taken out meanwhile.
  std::shared_ptr<posix::Fd> pidfd;
};

struct AgentProcessSlot {
  std::optional<AgentChild> child;
  // Set once the shell stopped the agent for good (quit, window gone, final exit): no agent is
  // started after that.
  bool shut_down = false;
};
class AgentProcess : public Guarded<AgentProcessSlot> {
 public:
  std::condition_variable shut_down_changed;
};

struct AgentStatus {
  std::optional<std::string> agent_version;
  bool registered = false;
  bool frpc_running = false;
  std::optional<uint64_t> tunnel_count;

  bool operator==(const AgentStatus&) const = default;
};
class AgentStatusState : public Guarded<AgentStatus> {};

// The registered AgentProcess, or none when it was never registered.
AgentProcess* try_agent_process(const ApplicationHandle& app);
// The registered AgentStatusState; its absence is fatal to the calling thread.
AgentStatusState& agent_status_state(const ApplicationHandle& app);

}  // namespace bx
