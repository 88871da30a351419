// The desktop shell: start-up, the setup step, and the handlers of the menus, the tray icon,
// the window and the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/builder.h"
#include "platform/guarded.h"
#include "supervisor/agent_process.h"
#include "supervisor/status.h"

namespace bx {

inline constexpr size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

struct AutostartItemSlot {
  // The tray menu's start-at-login item; stored by the setup step, never cleared.
  std::shared_ptr<CheckMenuItem> check_item;
};
class AutostartItem : public Guarded<AutostartItemSlot> {};

// Registers the plug-ins, states and handlers, builds the context on its own thread, builds the
// application and runs its event loop. Never returns; every failure is fatal.
[[noreturn]] void app_main(Platform& platform);

void handle_second_instance(const ApplicationHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);
AutostartItem& autostart_item_state(const ApplicationHandle& app);
void show_main_window(const ApplicationHandle& app);
void sync_autostart_item(const ApplicationHandle& app);

Status setup_app(const ApplicationHandle& app);
TrayIconOptions new_main_tray_builder();
void set_starting_tooltip(TrayIconOptions& builder);
void set_tray_icon_event_handler(TrayIconOptions& builder);
void handle_tray_icon_event(TrayIcon& tray, const TrayEvent& event);

void handle_menu_event(const ApplicationHandle& app, const MenuEvent& event);
void handle_window_event(Window& window, const WindowEvent& event);
void handle_run_event(const ApplicationHandle& app, const RunEvent& event);

// The About box's six lines.
std::string about_message(const AgentStatus& status);

}  // namespace bx
