/*
 * Builds what the user sees at start-up and then hands the agent to a supervisor thread. setup_app
 * reads the "--minimized" switch, builds the main webview window (hidden when the switch is
 * present), then the tray icon and the application menu, and syncs the start-at-login check item.
 * A failure to build the window fails setup; a failure to build the tray or the menu is only
 * printed. The tray and menu item ids ("open", "autostart", "about", "quit") are the ones
 * handle_menu_event dispatches on.
 */
#include <string>

#include "context/icons.h"
#include "context/identity.h"
#include "platform/png.h"
#include "platform/posix/console.h"
#include "platform/threads.h"
#include "shell/shell.h"
#include "supervisor/output.h"
#include "supervisor/supervisor.h"

namespace bx {
namespace {

// Compared whole against each argument; it is the argument app_main gives the start-at-login
// entry, so a launch at login comes up with its window hidden.
constexpr std::string_view kMinimizedSwitch = "--minimized";

Status build_tray(const ApplicationHandle& app) {
  auto open = app->make_menu_item({"open", "打开面板", true, std::nullopt});
  if (!open) return open.error();
  // Created unchecked; sync_autostart_item at the end of setup_app sets the real state.
  auto autostart = app->make_check_menu_item({"autostart", "开机自启", true, std::nullopt}, false);
  if (!autostart) return autostart.error();
  {
    // Stored before the rest of the tray is built, so sync_autostart_item can reach the item even
    // when a later step of build_tray fails; the lock is released before building goes on.
    auto lock = autostart_item_state(app).lock_or_fatal("AutostartItem");
    lock->check_item = *autostart;
  }
  auto about = app->make_menu_item({"about", "关于 Brelnovax FRP", true, std::nullopt});
  if (!about) return about.error();
  auto quit = app->make_menu_item({"quit", "退出", true, std::nullopt});
  if (!quit) return quit.error();
  auto separator = app->make_separator();
  if (!separator) return separator.error();
  auto menu = app->make_menu({*open, *autostart, *about, *separator, *quit});
  if (!menu) return menu.error();

  TrayIconOptions builder = new_main_tray_builder();
  auto picture = app->image_from_png(TRAY_ICON_FRPC_RUNNING);
  if (!picture) return picture.error();
  builder.icon = std::move(*picture);
  builder.icon_is_template = true;
  set_starting_tooltip(builder);
  builder.menu = *menu;
  // Keeps the menu off the left click, which handle_tray_icon_event uses to show the main window
  // instead.
  builder.menu_on_left_click = false;
  set_tray_icon_event_handler(builder);
  auto tray = app->build_tray_icon(std::move(builder));
  if (!tray) return tray.error();
  return {};
}

Status build_app_menu(const ApplicationHandle& app) {
  auto open = app->make_menu_item({"open", "打开面板", true, std::nullopt});
  if (!open) return open.error();
  auto menu = app->make_menu({*open});
  if (!menu) return menu.error();
  auto previous = app->set_app_menu(*menu);
  if (!previous) return previous.error();
  return {};
}

}  // namespace

TrayIconOptions new_main_tray_builder() {
  TrayIconOptions builder;
  builder.id = TRAY_ID;
  return builder;
}

void set_starting_tooltip(TrayIconOptions& builder) {
  builder.tooltip = "Brelnovax FRP — 正在启动…";
}

void set_tray_icon_event_handler(TrayIconOptions& builder) {
  builder.on_event = handle_tray_icon_event;
}

Status setup_app(const ApplicationHandle& application) {
  ApplicationHandle app = application;
  bool start_minimized = false;
  for (const auto& arg : app->args()) {
    if (arg == kMinimizedSwitch) {
      start_minimized = true;
      break;
    }
  }

  auto window = app->build_webview_window({.label = "main",
                                           .page = "index.html",
                                           .title = "Brelnovax FRP",
                                           .inner_width = 980,
                                           .inner_height = 720,
                                           .min_inner_width = 720,
                                           .min_inner_height = 560});
  if (!window) return window.error();
  if (start_minimized) (void)(*window)->hide();

  // Setup goes on without a tray, but then closing the window quits the program, since
  // handle_window_event hides it only while a tray icon is shown.
  if (Status s = build_tray(app); !s) {
    console::print_line("[desktop] 托盘创建失败: " + s.error().text);
  }
  if (Status s = build_app_menu(app); !s) {
    console::print_line("[desktop] 应用菜单创建失败: " + s.error().text);
  }
  sync_autostart_item(app);

  // Detached, so setup_app returns without waiting for the agent to start.
  spawn_detached([app] { agent_supervisor_thread(app); });
  return {};
}

void handle_tray_icon_event(TrayIcon& tray, const TrayEvent& event) {
  if (event.kind == TrayEventKind::kClick && event.button == MouseButton::kLeft &&
      event.state == MouseButtonState::kUp) {
    if (auto app = tray.app()) show_main_window(app);
  }
}

}  // namespace bx
