// The plug-ins that the shell registers, in the platform's plug-in form: the single-instance
// hand-over and start at login under the program's identity, the updater's settings check, and
// the page's process and dialog commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/builder.h"

namespace bx {

using SecondInstanceHandler = std::function<void(
    const ApplicationHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// A later launch hands its arguments and working directory to the running instance, where
// on_second_instance runs on the plug-in's own thread, and ends with status 0; also when the
// running instance did not answer in time (it says so on standard output).
std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceHandler on_second_instance);

// Registered among the application's services before the plug-ins initialise, it changes how
// long a later launch waits for the running instance's answer, and how often the running
// instance looks whether its socket is still there.
struct SingleInstanceLimits {
  std::chrono::milliseconds hand_over_limit{5000};
  std::chrono::milliseconds socket_check_interval{60000};
};
// Start at login with these arguments; the executable's path is resolved when it initialises,
// and an existing entry that starts another path is then rewritten to start this one.
std::unique_ptr<Plugin> make_autostart_plugin(std::vector<std::string> args);
// Checks its settings (endpoint, public key) when it initialises; never starts a check itself.
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_process_plugin();

// The process plug-in's commands, registered as a service of the application.
class ProcessControl {
 public:
  explicit ProcessControl(const ApplicationHandle& app);
  void exit(int code);
  // Exits like exit(0), then starts the program again once everything was released.
  void restart();

 private:
  std::weak_ptr<Application> app_;
};
std::unique_ptr<Plugin> make_dialog_plugin();

}  // namespace bx
