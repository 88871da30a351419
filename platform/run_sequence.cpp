#include "platform/run_sequence.h"

#include "platform/fatal.h"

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
  if (hooks.after_exit) hooks.after_exit();
  return code;
}

void deliver_final_exit(const ApplicationHandle& app, MainQueue& queue,
                        const RunEventHandler& on_run, int code) {
  queue.shutdown();
  on_run(app, RunEvent{RunEventKind::kExitRequested, code});
  on_run(app, RunEvent{RunEventKind::kExit, code});
}

}  // namespace bx
