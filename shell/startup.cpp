/*
 * Wires the application together and runs it. app_main registers the plug-ins, the shared states
 * and the setup and event handlers on an AppBuilder, builds the program context from the embedded
 * assets on a separate thread with an 8 MiB stack, then builds the application from the builder
 * and the context's platform part and runs its event loop. The other functions are the shared
 * helpers the handlers use: bringing the main window forward and setting the start-at-login check
 * item from the system's entry.
 */
#include <pthread.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "context/app_context.h"
#include "context/assets.h"
#include "context/main_window.h"
#include "platform/posix/console.h"
#include "shell/plugins.h"
#include "shell/shell.h"

namespace bx {
namespace {

// Shared with the context thread; the caller reads context only after pthread_join, so no lock is
// needed.
struct ContextThread {
  AssetTable assets;
  std::optional<ProgramContext> context;
};

void* build_context_body(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  run_thread_body("app-context",
                  [&] { job->context.emplace(build_program_context(std::move(job->assets))); });
  return nullptr;
}

// The context is assembled on a thread of its own with a generous stack, and waited for.
ProgramContext build_context_on_its_thread(AssetTable assets) {
  ContextThread job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_setname_np(thread, "app-context");
  rc = pthread_join(thread, nullptr);
  if (rc != 0) fatal("failed to join the context thread: " + os_error_text(rc));
  // An empty context after a successful join means the build did not complete, so the process ends
  // with status 101.
  if (!job.context) {
    // The thread has reported its own fatal error; no partial context is used.
    print_error_line("the generated application context failed during its creation");
    console::flush_before_exit();
    ::_exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

void app_main(Platform& platform) {
  AppBuilder builder;
  // The "--minimized" argument makes setup_app hide the window when the program starts at login.
  builder.plugin(make_single_instance_plugin(handle_second_instance))
      .plugin(make_autostart_plugin({"--minimized"}))
      .plugin(make_updater_plugin())
      .plugin(make_process_plugin())
      .plugin(make_dialog_plugin());
  builder.manage(std::make_shared<AgentProcess>())
      .manage(std::make_shared<AgentStatusState>())
      .manage(std::make_shared<AutostartItem>());
  builder.setup(setup_app).on_menu_event(handle_menu_event).on_window_event(handle_window_event);

  ProgramContext context = build_context_on_its_thread(embedded_asset_table());
  auto app = platform.build(builder.take(), std::move(context.platform));
  if (!app) fatal("error while building the application: " + app.error().text);
  (*app)->run(handle_run_event);
  // Reached only if run returns.
  std::abort();  // run never returns
}

void handle_second_instance(const ApplicationHandle& app, const std::vector<std::string>&,
                            const std::string&) {
  // The later launch's arguments ("--minimized" included) and folder are not used: it only
  // brings this instance's window to the front.
  show_main_window(app);
}

AutostartItem& autostart_item_state(const ApplicationHandle& app) {
  return app->states().get<AutostartItem>("AutostartItem");
}

void show_main_window(const ApplicationHandle& app) {
  auto main = find_main_window(app);
  if (!main) return;
  (void)main->window->show();
  (void)main->window->unminimize();
  (void)main->window->set_focus();
}

// A missing autostart service or a failed query shows the item unchecked.
void sync_autostart_item(const ApplicationHandle& app) {
  bool enabled = false;
  if (Autostart* autostart = app->autostart()) {
    auto answer = autostart->is_enabled();
    enabled = answer && *answer;
  }
  auto lock = autostart_item_state(app).lock_or_fatal("AutostartItem");
  // When build_tray failed before storing the item, nothing is set.
  if (lock->check_item) (void)lock->check_item->set_checked(enabled);
}

}  // namespace bx
