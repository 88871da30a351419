#include "supervisor/agent_process.h"

#include <signal.h>

#include <algorithm>

#include "platform/posix/io.h"
#include "platform/posix/process.h"

namespace bx {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

AgentTimings agent_timings(const ApplicationHandle& app) {
  if (const auto* registered = app->states().try_get<AgentTimings>()) return *registered;
  return AgentTimings{};
}

AgentProcess* try_agent_process(const ApplicationHandle& app) {
  return app->states().try_get<AgentProcess>();
}

void kill_stored_agent(const ApplicationHandle& app) {
  auto& process = app->states().get<AgentProcess>("AgentProcess");
  auto lock = process.lock();
  if (lock.poisoned()) return;
  if (lock->child && !lock->child->exit_status) {
    // As at the end of a stop: what the agent started in its group (a tunnel) goes with it.
    (void)posix::send_signal_to_group(lock->child->pid, SIGKILL);
    (void)posix::send_signal(lock->child->pid, SIGKILL);
  }
}

bool wait_unless_shut_down(const ApplicationHandle& app, std::chrono::milliseconds delay) {
  auto& process = app->states().get<AgentProcess>("AgentProcess");
  auto lock = process.lock_or_fatal("AgentProcess");
  if (delay.count() > 0) {
    lock.wait_until(process.shut_down_changed, Clock::now() + delay,
                    [](const AgentProcessSlot& slot) { return slot.shut_down; });
  }
  return !lock->shut_down;
}

std::optional<int> collect_agent_exit(const ApplicationHandle& app,
                                      std::optional<Clock::time_point> kill_at) {
  // A plain time point keeps the loop simple: max() stands for "no limit".
  Clock::time_point deadline = kill_at.value_or(Clock::time_point::max());
  auto& process = app->states().get<AgentProcess>("AgentProcess");
  const auto poll_interval = agent_timings(app).stop_poll_interval;
  for (;;) {
    std::shared_ptr<posix::Fd> pidfd;
    {
      auto lock = process.lock_or_fatal("AgentProcess");
      if (!lock->child) return std::nullopt;
      AgentChild& child = *lock->child;
      child.stdin_pipe.reset();
      std::optional<int> status = child.exit_status;
      bool ended = status.has_value();
      if (!ended) {
        auto r = posix::wait_nohang(child.pid);
        ended = !r || r->has_value();  // a failed wait gives no status
        if (r && r->has_value()) status = **r;
      }
      if (ended) {
        child.exit_status = status;
        lock->child.reset();
        return status;
      }
      pidfd = child.pidfd;
    }
    const bool bounded = deadline != Clock::time_point::max();
    if (bounded && Clock::now() >= deadline) {
      kill_stored_agent(app);
      deadline = Clock::time_point::max();  // killed: from here on the end comes without a limit
      continue;
    }
    const int timeout_ms = bounded ? posix::poll_timeout_until(deadline) : -1;
    // Wait for the end without the mutex: a stop asked for meanwhile takes the child out and
    // ends it, instead of waiting behind an agent that closed its output but lives on.
    if (pidfd && pidfd->valid()) {
      posix::wait_pidfd_readable(*pidfd, timeout_ms);
    } else {
      int step = static_cast<int>(poll_interval.count());
      posix::wait_pidfd_readable(posix::Fd(), timeout_ms < 0 ? step : std::min(step, timeout_ms));
    }
  }
}

void stop_agent_child(AgentChild& child, const AgentTimings& timings) {
  child.stdin_pipe.reset();
  (void)posix::send_signal(child.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timings.stop_grace;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!child.exit_status) {
        // The agent leads a process group of its own, which the helpers it started (a tunnel,
        // for one) share: killed alone, it would leave them running under init after the shell
        // is gone. Its id still names that group here, since nothing has reaped it yet.
        (void)posix::send_signal_to_group(child.pid, SIGKILL);
        (void)posix::send_signal(child.pid, SIGKILL);  // also when it has left its group
      }
      return;
    }
    if (child.exit_status) return;
    if (auto r = posix::wait_nohang(child.pid); r && r->has_value()) {
      child.exit_status = **r;
      return;
    }
    posix::sleep_for(timings.stop_poll_interval);
  }
}

void stop_stored_agent(const ApplicationHandle& app) {
  AgentProcess* process = try_agent_process(app);
  if (process == nullptr) return;
  auto lock = process->lock();
  if (lock.poisoned()) return;
  if (!lock->shut_down) {
    lock->shut_down = true;
    process->shut_down_changed.notify_all();
  }
  if (!lock->child) return;
  AgentChild child = std::move(*lock->child);
  lock->child.reset();
  stop_agent_child(child, agent_timings(app));
}

}  // namespace bx
