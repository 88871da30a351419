/*
 * Keeps the agent's timings process-wide behind a mutex, finds the registered agent states, paints
 * the error page and stops an agent child. The stop closes standard input, sends SIGTERM, polls
 * for the exit until the grace has passed, then sends SIGKILL. stop_stored_agent first marks the
 * shut down and wakes its waiters, then moves the child out of the slot and stops it with the
 * mutex still held.
 */
#include "supervisor/error_page.h"

#include <signal.h>
#include <time.h>

#include <mutex>
#include <string>

#include "platform/posix/process.h"
#include "shell/main_window.h"

namespace bx {
namespace {

constexpr std::string_view ERROR_PAGE_SCRIPT_HEAD =
    "const el = document.createElement('div'); el.style.cssText = "
    "'padding:32px;font-family:system-ui;color:#dc2626;white-space:pre-wrap'; el.textContent = ";
constexpr std::string_view ERROR_PAGE_SCRIPT_TAIL = "; document.body.replaceChildren(el);";

// Guards current_timings: readers get a copy, so a later set never changes timings already handed
// out.
std::mutex timings_mutex;
AgentTimings current_timings;

void sleep_for(std::chrono::milliseconds d) {
  // Splits milliseconds into seconds and nanoseconds, e.g. 1500 ms gives {1, 500000000}.
  timespec left{static_cast<time_t>(d.count() / 1000),
                static_cast<long>(d.count() % 1000) * 1000000L};
  // An interrupted sleep goes on for the time that is left.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

AgentTimings agent_timings() {
  std::lock_guard lock(timings_mutex);
  return current_timings;
}

void set_agent_timings(const AgentTimings& timings) {
  std::lock_guard lock(timings_mutex);
  current_timings = timings;
}

AgentProcess* try_agent_process(const ApplicationHandle& app) {
  return app->states().try_get<AgentProcess>();
}

AgentStatusState& agent_status_state(const ApplicationHandle& app) {
  return app->states().get<AgentStatusState>("AgentStatusState");
}

void show_agent_error(const ApplicationHandle& app, std::string_view detail) {
  std::string text(AGENT_ERROR_PREFIX);
  text += detail;
  auto main = find_main_window(app);
  if (!main) return;
  std::string script(ERROR_PAGE_SCRIPT_HEAD);
  script += js_string_literal(text);
  script += ERROR_PAGE_SCRIPT_TAIL;
  (void)main->webview->eval(page_script(script));
}

void stop_agent_child(AgentChild& child, const AgentTimings& timings) {
  child.stdin_pipe.reset();
  (void)posix::send_signal(child.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timings.stop_grace;
  // About stop_grace / stop_poll_interval rounds: 3 s at 100 ms gives some 30 checks. A failed
  // wait is treated like a running child and checked again.
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The killed child is not waited for, so exit_status stays empty.
      if (!child.exit_status) (void)posix::send_signal(child.pid, SIGKILL);
      return;
    }
    if (child.exit_status) return;
    // Reaped only when the wait succeeded and returned a status; an empty value means it is still
    // running.
    if (auto r = posix::wait_nohang(child.pid); r && r->has_value()) {
      child.exit_status = **r;
      return;
    }
    sleep_for(timings.stop_poll_interval);
  }
}

void stop_stored_agent(const ApplicationHandle& app) {
  AgentProcess* process = try_agent_process(app);
  if (process == nullptr) return;
  auto lock = process->lock();
  if (lock.poisoned()) return;
  if (!lock->shut_down) {
    lock->shut_down = true;
    // Notified only on the change, so repeated calls wake no one.
    process->shut_down_changed.notify_all();
  }
  if (!lock->child) return;
  AgentChild child = std::move(*lock->child);
  lock->child.reset();
  // Runs under the lock, so other users of the slot wait up to the whole grace.
  stop_agent_child(child);
}

}  // namespace bx
