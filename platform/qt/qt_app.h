// The Qt implementation of the platform's application: it makes the windows, tray icons and
// menus, and finds them again for the rest of the program. Internal to the desktop backend; the
// rest of the program reaches it only through platform/app.h.
#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/asset_provider.h"
#include "platform/builder.h"
#include "platform/qt/main_thread.h"

class QMenuBar;
class QWebEngineProfile;

namespace bx::qt {

class QtMenu;
class QtTray;
class QtWindow;

class QtApp final : public Application, public std::enable_shared_from_this<QtApp> {
 public:
  QtApp(std::vector<std::string> args, const AppContext& context);

  // Application.
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  std::vector<std::string> args() override { return args_; }
  std::shared_ptr<Webview> get_webview(std::string_view label) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  Result<std::shared_ptr<Window>> build_webview_window(const WebviewWindowOptions& o) override;
  Result<std::shared_ptr<MenuItem>> make_menu_item(const MenuItemOptions& options) override;
  Result<std::shared_ptr<CheckMenuItem>> make_check_menu_item(const MenuItemOptions& options,
                                                              bool checked) override;
  Result<std::shared_ptr<MenuItem>> make_separator() override;
  Result<std::shared_ptr<Menu>> make_menu(
      const std::vector<std::shared_ptr<MenuItem>>& items) override;
  Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayIconOptions options) override;
  Result<std::shared_ptr<Menu>> set_app_menu(std::shared_ptr<Menu> menu) override;
  Status show_message_box(const MessageBoxOptions& options,
                          std::function<void(bool)> on_answer) override;
  void request_exit(int code) override;
  bool sync_with_main_thread() override;

  MainQueue& main_thread() { return *main_; }
  // The handlers of the running application, set for the life of the event loop.
  void set_spec(const AppSpec* spec) { spec_ = spec; }
  std::optional<int> exit_code() const { return exit_code_; }

  // Main thread: called by the window widgets and the menus.
  bool close_requested(const std::string& label);
  // The address that the navigation page with this token goes on to, handed out once.
  std::optional<std::string> take_navigation(const QString& token);
  void window_closed(const std::string& label);
  void menu_clicked(const std::string& id);
  // The final exit: nothing stays on the screen, unanswering, while the agent is stopped.
  void hide_all();
  // The final exit: the web views and their profile are shut down, so that what the pages
  // stored (cookies, local storage) is written out before the process ends.
  void close_web_views();
  // A press or release of the left button at that point of the screen, over one of the tray
  // icons; false when it is over none of them.
  bool tray_left_button(QPoint at, MouseButtonState state);

 private:
  QWebEngineProfile* profile();
  QMenuBar* make_menu_bar() const;
  void watch_tray_clicks();

  std::unique_ptr<QObject> receiver_;
  std::unique_ptr<QtMainQueue> main_;
  std::vector<std::string> args_;
  std::string identifier_;
  const AssetProvider* assets_;
  const AppSpec* spec_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  QObject* tray_click_filter_ = nullptr;
  std::shared_ptr<QtMenu> app_menu_;
  std::atomic<bool> exit_requested_{false};
  std::optional<int> exit_code_;  // main thread

  mutable std::mutex mutex_;  // the two registries, reached from every thread
  std::map<std::string, std::shared_ptr<QtWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<QtTray>, std::less<>> trays_;
};

}  // namespace bx::qt
