// The operations that the shell's own logic needs from the desktop platform. The headless
// platform implements them for tests; the desktop backend implements them on a real toolkit.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/png.h"
#include "platform/posix/fatal.h"
#include "platform/result.h"
#include "platform/url.h"

namespace bx {

// At most one state per type, living as long as the application; reachable from every thread.
class StateRegistry {
 public:
  // False when a state of this type is registered already (the new one is dropped).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The registered state; its absence is fatal to the calling thread.
  template <class T>
  T& get(const char* name) const {
    T* state = try_get<T>();
    if (state == nullptr) fatal(std::string("state not managed: ") + name);
    return *state;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class Application;

// Window operations take effect at once on the main thread; from another thread they are posted
// to it in the order asked, and the caller does not wait.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // A window made together with its one web view.
  virtual bool is_webview_window() const = 0;
  // The application the window belongs to; null once it is gone.
  virtual std::shared_ptr<Application> app() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
};

class Webview {
 public:
  virtual ~Webview() = default;
  virtual const std::string& label() const = 0;
  virtual std::shared_ptr<Window> window() const = 0;
  // Handed to the main thread without waiting. A script asked for before the first page load has
  // finished runs after that load. The result says only whether it could be handed over.
  virtual Status eval(std::string script) = 0;
  virtual Status navigate(const Url& url) = 0;
};

// Tray operations are carried out on the main thread; a caller on another thread waits for the
// result.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // The application the icon belongs to; null once it is gone.
  virtual std::shared_ptr<Application> app() const = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual Status set_icon(const Image& image) = 0;
  // Takes the icon off the tray for good; the handle and the id stay valid.
  virtual Status hide() = 0;
  // Whether a tray host shows the icon at this moment, so that the user can reach the program
  // through it; false once the application is gone.
  virtual bool is_shown() = 0;
};

// ---- menus -----------------------------------------------------------------------------------

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  // Empty for the separator.
  virtual const std::string& id() const = 0;
};

class CheckMenuItem : public MenuItem {
 public:
  virtual Status set_checked(bool checked) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
};

struct MenuItemOptions {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct MenuEvent {
  std::string id;  // the clicked item's id; two items may share one
};

// ---- tray ------------------------------------------------------------------------------------

enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class MouseButton { kLeft, kRight, kMiddle };
enum class MouseButtonState { kDown, kUp };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  MouseButtonState state = MouseButtonState::kUp;
  std::string id;
};

using TrayEventHandler = std::function<void(TrayIcon&, const TrayEvent&)>;

struct TrayIconOptions {
  std::string id;
  std::optional<Image> icon;
  bool icon_is_template = false;  // only the picture's alpha counts, drawn in the bar's colour
  std::optional<std::string> tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;  // the platform's default; a right click always opens the menu
  TrayEventHandler on_event;       // clicks on the menu go to the application's menu handler
};

// ---- windows ---------------------------------------------------------------------------------

struct WebviewWindowOptions {
  std::string label;
  std::string page;  // the application's own page, served from the embedded assets
  std::string title;
  double inner_width = 0;
  double inner_height = 0;
  double min_inner_width = 0;
  double min_inner_height = 0;
};

enum class WindowEventKind { kCloseRequested, kDestroyed, kOther };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For a close request: keep the window.
  void prevent_close() const { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  mutable bool close_prevented_ = false;
};

// ---- the run ---------------------------------------------------------------------------------

enum class RunEventKind { kReady, kExitRequested, kExit, kOther };

struct RunEvent {
  RunEventKind kind = RunEventKind::kOther;
  int exit_code = 0;  // for kExitRequested and kExit
};

struct MessageBoxOptions {
  std::string title;
  std::string message;
  // Information kind, one OK button, no parent window: the only kind this program shows.
};

// The start-at-login switch of the platform's plug-in.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

class Application {
 public:
  virtual ~Application() = default;

  // The per-user data folder of the program, and the folder of its bundled resources.
  virtual Result<std::filesystem::path> data_dir() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;

  // The process arguments, the program path first.
  virtual std::vector<std::string> args() = 0;

  virtual std::shared_ptr<Webview> get_webview(std::string_view label) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;

  // Main thread only.
  virtual Result<std::shared_ptr<Window>> build_webview_window(
      const WebviewWindowOptions& options) = 0;
  virtual Result<std::shared_ptr<MenuItem>> make_menu_item(const MenuItemOptions& options) = 0;
  virtual Result<std::shared_ptr<CheckMenuItem>> make_check_menu_item(
      const MenuItemOptions& options, bool checked) = 0;
  virtual Result<std::shared_ptr<MenuItem>> make_separator() = 0;
  virtual Result<std::shared_ptr<Menu>> make_menu(
      const std::vector<std::shared_ptr<MenuItem>>& items) = 0;
  // The platform keeps the icon under its id after the returned handle is released.
  virtual Result<std::shared_ptr<TrayIcon>> build_tray_icon(TrayIconOptions options) = 0;
  // Installs the application's menu; gives back the one it replaces (null when none).
  virtual Result<std::shared_ptr<Menu>> set_app_menu(std::shared_ptr<Menu> menu) = 0;

  // The dialog plug-in's message box: shown without waiting; on_answer runs once it is closed.
  virtual Status show_message_box(const MessageBoxOptions& options,
                                  std::function<void(bool)> on_answer) = 0;

  // The start-at-login switch, once its plug-in has initialised; null before or without it.
  Autostart* autostart() { return services_.try_get<Autostart>(); }

  // Hands an exit with this code to the event loop; when that cannot be done, the process ends
  // with the code at once.
  virtual void request_exit(int code) = 0;

  // Waits until the main thread has run everything posted before the call; false when the
  // application is exiting or its event loop has ended by then.
  virtual bool sync_with_main_thread() = 0;

  // Decodes a picture from PNG bytes (the tray's pictures).
  virtual Result<Image> image_from_png(std::span<const uint8_t> bytes) { return decode_png(bytes); }

  // Ends the application as an exit request does, then starts the program again with the same
  // arguments once everything was released.
  void request_restart() {
    restart_requested_ = true;
    request_exit(0);
  }
  bool restart_requested() const { return restart_requested_; }

  // The shell's shared states.
  StateRegistry& states() { return states_; }
  // What the plug-ins offer the shell, registered when they initialise.
  StateRegistry& services() { return services_; }

 private:
  StateRegistry states_;
  StateRegistry services_;
  std::atomic<bool> restart_requested_{false};
};

using ApplicationHandle = std::shared_ptr<Application>;

}  // namespace bx
