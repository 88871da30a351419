#include <string>

#include "context/main_window.h"
#include "platform/posix/console.h"
#include "shell/shell.h"
#include "supervisor/agent_process.h"
#include "supervisor/page.h"
#include "supervisor/status.h"

namespace bx {
namespace {

void show_about_box(const ApplicationHandle& app) {
  AgentStatus copy;
  {
    auto lock = agent_status_state(app).lock_or_fatal("AgentStatusState");
    copy.agent_version = lock->agent_version;
    copy.registered = lock->registered;
    copy.frpc_running = lock->frpc_running;
  }
  (void)app->show_message_box({"关于 Brelnovax FRP", about_message(copy)}, [](bool) {});
}

void toggle_autostart(const ApplicationHandle& app) {
  Autostart* autostart = app->autostart();
  Status result = error("start at login is not available");
  if (autostart != nullptr) {
    auto enabled = autostart->is_enabled();
    result = enabled && *enabled ? autostart->disable() : autostart->enable();
  }
  if (!result) console::print_line("[desktop] 切换开机自启失败: " + result.error().text);
  sync_autostart_item(app);
}

}  // namespace

std::string about_message(const AgentStatus& status) {
  std::string version = status.agent_version.value_or("未知");
  std::string state = status.registered ? std::string("已登录，") +
                                              (status.frpc_running ? "frpc 运行中" : "frpc 已停止")
                                        : "未登录";
  return "Brelnovax FRP 桌面端 v0.5.5\n\nAgent：" + version + "\n状态：" + state +
         "\n\n连接 Brelnovax FRP 服务器，托管本机 frpc，并提供本地图形控制面板。";
}

void handle_menu_event(const ApplicationHandle& app, const MenuEvent& event) {
  if (event.id == "open") {
    show_main_window(app);
  } else if (event.id == "about") {
    show_about_box(app);
  } else if (event.id == "quit") {
    // The stop holds the main thread for up to the agent's whole grace: the window and the tray
    // icon leave the screen first rather than stay there unanswering.
    if (auto main = find_main_window(app)) (void)main->window->hide();
    if (auto tray = app->tray_by_id(TRAY_ID)) (void)tray->hide();
    stop_stored_agent(app);
    app->request_exit(0);
  } else if (event.id == "autostart") {
    toggle_autostart(app);
  }
}

void handle_window_event(Window& window, const WindowEvent& event) {
  switch (event.kind()) {
    case WindowEventKind::kCloseRequested: {
      event.prevent_close();
      auto app = window.app();
      std::shared_ptr<TrayIcon> tray = app ? app->tray_by_id(TRAY_ID) : nullptr;
      if (!app || (tray && tray->is_shown())) {
        (void)window.hide();
        break;
      }
      // A window hidden with no icon to bring it back from would leave the program running out
      // of the user's reach: closing it quits, as the quit item does.
      handle_menu_event(app, {"quit"});
      break;
    }
    case WindowEventKind::kDestroyed:
      if (auto app = window.app()) stop_stored_agent(app);
      break;
    case WindowEventKind::kOther:
      break;
  }
}

void handle_run_event(const ApplicationHandle& app, const RunEvent& event) {
  if (event.kind == RunEventKind::kExit) stop_stored_agent(app);
}

}  // namespace bx
