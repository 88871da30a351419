// Building and running the application: plug-ins, shared states, the setup step and the
// handlers are registered on a builder; a platform backend builds the application from them and
// the application context, and runs its event loop.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/app_context.h"

namespace bx {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs during the build, in registration order, with the settings stored under name() in the
  // compiled-in configuration (null when there are none). An error fails the build. A plug-in
  // may end the process here: a later launch hands over to the running instance and ends.
  virtual Status initialize(const ApplicationHandle& app, const nlohmann::json* settings) = 0;
  // The final exit: release what must not outlive the process (the single-instance socket).
  virtual void shutdown() {}
};

using SetupStep = std::function<Status(const ApplicationHandle&)>;
using MenuEventHandler = std::function<void(const ApplicationHandle&, const MenuEvent&)>;
using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(const ApplicationHandle&, const RunEvent&)>;

struct AppSpec {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::function<void(StateRegistry&)>> states;  // in registration order
  SetupStep setup;
  MenuEventHandler on_menu_event;
  WindowEventHandler on_window_event;
};

class AppBuilder {
 public:
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin) {
    spec_.plugins.push_back(std::move(plugin));
    return *this;
  }
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    spec_.states.push_back([state](StateRegistry& r) { r.manage(state); });
    return *this;
  }
  AppBuilder& setup(SetupStep step) {
    spec_.setup = std::move(step);
    return *this;
  }
  AppBuilder& on_menu_event(MenuEventHandler handler) {
    spec_.on_menu_event = std::move(handler);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler handler) {
    spec_.on_window_event = std::move(handler);
    return *this;
  }
  AppSpec take() { return std::move(spec_); }

 private:
  AppSpec spec_;
};

class RunningApp {
 public:
  virtual ~RunningApp() = default;
  virtual ApplicationHandle handle() = 0;
  // Runs the event loop on the main thread: the setup step at the ready event (an error is
  // fatal: "Failed to setup app: …"), then every event, until an exit request; the final exit
  // event goes to on_run, the plug-ins are shut down, and the process ends with the code.
  [[noreturn]] virtual void run(RunEventHandler on_run) = 0;
};

// The first step of every platform's build: the spec's states registered, then its plug-ins
// initialised in order with their settings; the first plug-in error fails the build.
Status start_application(const ApplicationHandle& app, AppSpec& spec, const AppContext& context);

// The last step of every platform's run, after the final exit event: the plug-ins shut down, the
// output flushed, the program started again when a restart was asked for, and the process ended
// with code without running destructors under the threads that may still run (the agent's).
[[noreturn]] void end_application(Application& app, AppSpec& spec, int code);

class Platform {
 public:
  virtual ~Platform() = default;
  // Registers the states, initialises the plug-ins in order and makes the application.
  virtual Result<std::unique_ptr<RunningApp>> build(AppSpec spec, AppContext context) = 0;
};

}  // namespace bx
