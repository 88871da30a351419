#include "platform/run_sequence.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/posix/fatal.h"

namespace bx {

int run_until_exit(const ApplicationHandle& app, const AppSpec& spec, MainQueue& queue,
                   const RunEventHandler& on_run, const RunHooks& hooks) {
  if (spec.setup) {
    Status s = spec.setup(app);
    if (!s) fatal("Failed to setup app: " + s.error().text);
  }
  on_run(app, RunEvent{RunEventKind::kReady, 0});
  if (hooks.before_loop) hooks.before_loop();
  int code = hooks.loop();
  queue.shutdown();
  if (hooks.hide_everything) hooks.hide_everything();
  deliver_final_exit(app, queue, on_run, code);
  return code;
}

void deliver_final_exit(const ApplicationHandle& app, MainQueue& queue,
                        const RunEventHandler& on_run, int code) {
  queue.shutdown();
  on_run(app, RunEvent{RunEventKind::kExitRequested, code});
  on_run(app, RunEvent{RunEventKind::kExit, code});
}

void BoundedEnd::after(const std::function<void()>& step, std::chrono::milliseconds limit) {
  try {
    // Lives until the process ends, as this object does.
    std::thread([this, limit] {
      std::this_thread::sleep_for(limit);
      now();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to bound it, the step still runs: what it writes out matters more than
    // the rare hang.
  }
  step();
  now();
}

void BoundedEnd::now() {
  if (!begun_.exchange(true)) {
    end_();
    std::abort();  // end_ broke its promise; a process that cannot end cleanly must not go on
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace bx
