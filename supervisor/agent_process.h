// The agent process: its record, the shared slot through which the shell stops it, the deadline
// kill, the collection of its end, and the graceful stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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

// The supervisor's clocks, shipped with the values above. Registered as a state of the application
// where they differ (tests shorten them); absent, the shipped values hold.
struct AgentTimings {
  std::chrono::milliseconds start_timeout = AGENT_START_TIMEOUT;
  std::chrono::milliseconds stop_grace = AGENT_STOP_GRACE;
  std::chrono::milliseconds stop_poll_interval = AGENT_STOP_POLL_INTERVAL;
  std::chrono::milliseconds stderr_settle = STDERR_TAIL_SETTLE_TIME;
  std::chrono::milliseconds upgrade_quick_run = AGENT_UPGRADE_QUICK_RUN;
  std::chrono::milliseconds upgrade_first_delay = AGENT_UPGRADE_FIRST_DELAY;
  std::chrono::milliseconds upgrade_max_delay = AGENT_UPGRADE_MAX_DELAY;
};
AgentTimings agent_timings(const ApplicationHandle& app);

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

// The registered AgentProcess, or none when it was never registered.
AgentProcess* try_agent_process(const ApplicationHandle& app);

// Sends SIGKILL to the stored agent and its process group unless it was reaped; skips a poisoned
// slot.
void kill_stored_agent(const ApplicationHandle& app);

// Closes the agent's standard input, waits for its exit and takes it out of AgentProcess. None
// when the shell had taken the child out or the wait failed. With a deadline, an agent still
// running then is killed (SIGKILL) and waited for.
std::optional<int> collect_agent_exit(
    const ApplicationHandle& app,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Waits for the delay unless the shell stops the agent for good meanwhile; false once it has.
bool wait_unless_shut_down(const ApplicationHandle& app, std::chrono::milliseconds delay);

// Closes the child's standard input, sends SIGTERM, checks for its exit every poll interval, and
// once the grace has passed sends SIGKILL to it and to its process group (the processes it
// started and left there). Records the exit status when it saw the exit.
void stop_agent_child(AgentChild& child, const AgentTimings& timings);

// Takes the stored child out of AgentProcess and stops it, holding the mutex meanwhile, and marks
// the agent shut down for good. Does nothing when no state or a poisoned mark.
void stop_stored_agent(const ApplicationHandle& app);

}  // namespace bx
