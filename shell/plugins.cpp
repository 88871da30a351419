#include "shell/plugins.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "context/identity.h"
#include "platform/plugins/autostart.h"
#include "platform/plugins/single_instance.h"
#include "platform/plugins/updater.h"
#include "platform/posix/console.h"

namespace bx {
namespace {

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
  std::string_view name() const override { return "single-instance"; }

  Status initialize(const ApplicationHandle& app, const nlohmann::json*) override {
    std::vector<std::string> args = app->args();
    std::string cwd;
    if (char* dir = ::getcwd(nullptr, 0)) {
      cwd = dir;
      ::free(dir);
    }
    std::weak_ptr<Application> weak = app;
    auto on_hand_over = [weak, handler = handler_](HandOver h) {
      auto a = weak.lock();
      if (!a) return false;
      handler(a, h.args, h.cwd);
      // Answered only once the main thread got to it while the application lives on: a launch
      // during a quit is not answered, tries again and becomes the next instance.
      return a->sync_with_main_thread();
    };
    SingleInstanceOptions options;
    // One instance per data folder: two would share the agent's configuration and folder.
    if (auto data = app->data_dir()) options.data_dir = *data;
    if (auto* limits = app->services().try_get<SingleInstanceLimits>()) {
      options.hand_over_limit = limits->hand_over_limit;
      options.socket_check_interval = limits->socket_check_interval;
    }
    auto started =
        SingleInstance::start(BUNDLE_IDENTIFIER, HandOver{cwd, args}, on_hand_over, options);
    if (!started) return started.error();
    switch (started->role) {
      case SingleInstance::Role::kFirst:
        instance_ = std::move(started->instance);
        return {};
      case SingleInstance::Role::kNotAnswered:
        // The instance runs (busy, or stopped for now) and shows its window once it gets to the
        // hand-over; a second instance must not start beside it.
        console::print_line("[desktop] 正在运行的实例没有应答");
        [[fallthrough]];
      case SingleInstance::Role::kHandedOver:
        // This launch ends before it shows anything.
        console::flush_before_exit();
        ::_exit(0);
    }
    return error("unknown single-instance role");
  }

  void shutdown() override { instance_.reset(); }

 private:
  SecondInstanceHandler handler_;
  std::unique_ptr<SingleInstance> instance_;
};

class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string_view name() const override { return "autostart"; }

  Status initialize(const ApplicationHandle& app, const nlohmann::json*) override {
    auto autostart = make_system_autostart(std::string(PRODUCT_NAME), args_);
    if (!autostart) return autostart.error();
    // An entry left by a copy of the program at another path starts nothing at login while the
    // menu shows the switch on; it is pointed here before anyone reads the switch. A failure
    // leaves the entry as it was and the program starts all the same.
    if (auto refreshed = (*autostart)->refresh(); !refreshed) {
      console::print_line("[desktop] 更新开机自启项失败: " + refreshed.error().text);
    }
    app->services().manage(std::shared_ptr<Autostart>(std::move(*autostart)));
    return {};
  }

 private:
  std::vector<std::string> args_;
};

class UpdaterPlugin : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  Status initialize(const ApplicationHandle&, const nlohmann::json* settings) override {
    auto parsed = init_updater_plugin(settings);
    if (!parsed) return parsed.error();
    settings_ = std::move(*parsed);
    return {};
  }

 private:
  UpdaterSettings settings_;
};

// Serves the page's exit and restart commands; the shell itself uses neither.
class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  Status initialize(const ApplicationHandle& app, const nlohmann::json*) override {
    app->services().manage(std::make_shared<ProcessControl>(app));
    return {};
  }
};

// The message box is the platform's own (Application::show_message_box).
class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  Status initialize(const ApplicationHandle&, const nlohmann::json*) override { return {}; }
};

}  // namespace

ProcessControl::ProcessControl(const ApplicationHandle& app) : app_(app) {}

void ProcessControl::exit(int code) {
  if (auto app = app_.lock()) app->request_exit(code);
}

void ProcessControl::restart() {
  if (auto app = app_.lock()) app->request_restart();
}

std::unique_ptr<Plugin> make_single_instance_plugin(SecondInstanceHandler handler) {
  return std::make_unique<SingleInstancePlugin>(std::move(handler));
}
std::unique_ptr<Plugin> make_autostart_plugin(std::vector<std::string> args) {
  return std::make_unique<AutostartPlugin>(std::move(args));
}
std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }
std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace bx
