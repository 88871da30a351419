// The run of an application on the main thread, the same on every backend: the setup step at
// the ready event, the event loop until an exit request, then the final exit. A backend brings
// its loop and what its desktop needs around the final exit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "platform/builder.h"
#include "platform/main_queue.h"

namespace bx {

struct RunHooks {
  // After the ready event, just before the loop runs.
  std::function<void()> before_loop;
  // Runs the event loop until an exit request has reached it; returns the exit code.
  std::function<int()> loop;
  // The final exit has begun: nothing is to stay on the screen, unanswering, while the handlers
  // stop the agent.
  std::function<void()> hide_everything;
};

// The setup step (an error is fatal: "Failed to setup app: …"), the ready event, the loop, then
// the final exit. Returns the exit code; the backend releases what its desktop holds, and
// end_application then ends the process with it.
int run_until_exit(const ApplicationHandle& app, const AppSpec& spec, MainQueue& queue,
                   const RunEventHandler& on_run, const RunHooks& hooks);

// The final exit alone, also for a loop that the toolkit ended by itself: callers waiting on the
// main thread are released first, since the handlers may wait for their threads as they stop
// the agent; then the exit request and the final exit go to on_run.
void deliver_final_exit(const ApplicationHandle& app, MainQueue& queue,
                        const RunEventHandler& on_run, int code);

// The end of the process after a step that may hang (the web engine's teardown once the display
// has gone): once begun, the process ends within the limit whatever the step does, and the end
// itself runs once, on whichever thread gets to it first.
class BoundedEnd {
 public:
  // end ends the process; it never returns.
  explicit BoundedEnd(std::function<void()> end) : end_(std::move(end)) {}
  BoundedEnd(const BoundedEnd&) = delete;
  BoundedEnd& operator=(const BoundedEnd&) = delete;

  // Runs step, then the end. Should step not have returned within limit, the end runs on a
  // thread of its own meanwhile.
  [[noreturn]] void after(const std::function<void()>& step, std::chrono::milliseconds limit);
  // The end at once, unless another thread has begun it: then this one waits for it.
  [[noreturn]] void now();

 private:
  std::function<void()> end_;
  std::atomic<bool> begun_{false};
};

}  // namespace bx
