/*
 * Brackets a platform's build and run. start_application registers the spec's shared states and
 * then initialises the plug-ins in order, stopping at the first error. end_application shuts the
 * plug-ins down, flushes the console, re-executes the program when a restart was requested, and
 * ends the process.
 */
#include "platform/builder.h"

#include <errno.h>
#include <unistd.h>

#include "platform/posix/console.h"

namespace bx {

Status start_application(const ApplicationHandle& app, AppSpec& spec, const AppContext& context) {
  // States are registered before any plug-in, so every initialize already runs with them in the
  // registry.
  for (auto& register_state : spec.states) register_state(app->states());
  for (auto& plugin : spec.plugins) {
    Status s = plugin->initialize(app, context.config.settings_for(plugin->name()));
    // The plug-ins after the failing one are never initialised; the error reads "plugin <name>:
    // <text>".
    if (!s) return error("plugin " + std::string(plugin->name()) + ": " + s.error().text);
  }
  return {};
}

void end_application(Application& app, AppSpec& spec, int code) {
  for (auto& plugin : spec.plugins) plugin->shutdown();
  console::flush_before_exit();
  if (app.restart_requested()) {
    // Everything that a new instance needs (the single-instance socket) is released by now.
    std::vector<std::string> args = app.args();
    // execv wants mutable, null-terminated char pointers, and these point into the local copy of
    // the arguments.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // execv returns only when it fails; the process then ends with the original code.
    print_error_line("restart failed: " + os_error_text(errno));
  }
  ::_exit(code);
}

}  // namespace bx
