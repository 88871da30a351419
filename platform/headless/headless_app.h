// A deterministic in-process platform for tests: the thread that creates it is the main thread;
// posted work runs there, in order, whenever the loop runs. Every window, web view, menu, tray
// and dialog operation is recorded, and tests inject the user's events (menu clicks, tray
// clicks, close requests, page loads).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/builder.h"
#include "platform/main_queue.h"

namespace bx::headless {

class HeadlessApp;

class HeadlessWindow : public Window, public Webview {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, std::string url,
                 bool webview_window);

  const std::string& label() const override { return label_; }
  bool is_webview_window() const override { return webview_window_; }
  std::shared_ptr<Application> app() const override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  std::shared_ptr<Window> window() const override;
  Status eval(std::string script) override;
  Status navigate(const Url& url) override;

  // Test controls, main thread only.
  void finish_load();  // the current page has loaded: held scripts run, in order
  void fail_navigation(std::optional<std::string> text) { navigation_failure_ = std::move(text); }
  void minimize();

  // Observations, main thread only.
  bool loaded() const { return loaded_; }
  const std::string& url() const { return url_; }
  const std::vector<std::string>& executed_scripts() const { return executed_; }
  size_t held_scripts() const { return held_.size(); }
  bool visible() const { return visible_; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }

 private:
  friend class HeadlessApp;
  void run_or_post(std::function<void()> op);
  void execute(const std::string& script);
  void record(const std::string& what);

  std::weak_ptr<HeadlessApp> app_;
  std::weak_ptr<HeadlessWindow> self_;
  std::string label_;
  bool webview_window_;
  std::string url_;
  bool loaded_ = false;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  std::vector<std::string> held_;
  std::vector<std::string> executed_;
  std::optional<std::string> navigation_failure_;
};

class HeadlessMenuItem : public CheckMenuItem {
 public:
  HeadlessMenuItem(std::weak_ptr<HeadlessApp> app, MenuItemOptions options, bool checkable,
                   bool checked)
      : app_(std::move(app)),
        options_(std::move(options)),
        checkable_(checkable),
        checked_(checked) {}
  const std::string& id() const override { return options_.id; }
  Status set_checked(bool checked) override;

  const MenuItemOptions& options() const { return options_; }
  bool checkable() const { return checkable_; }
  bool checked() const { return checked_; }

 private:
  friend class HeadlessApp;
  std::weak_ptr<HeadlessApp> app_;
  MenuItemOptions options_;
  bool checkable_;
  bool checked_;
};

class HeadlessMenu : public Menu {
 public:
  explicit HeadlessMenu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

class HeadlessTray : public TrayIcon {
 public:
  HeadlessTray(std::weak_ptr<HeadlessApp> app, TrayIconOptions options);
  const std::string& id() const override { return options_.id; }
  std::shared_ptr<Application> app() const override;
  Status set_tooltip(const std::string& text) override;
  Status set_icon(const Image& image) override;
  Status hide() override;
  bool is_shown() override { return shown_ && visible_; }

  // Whether a tray host shows the icon: yes unless a test takes the host away.
  void set_shown(bool shown) { shown_ = shown; }

  // Observations, main thread only.
  bool visible() const { return visible_; }
  const std::string& tooltip() const { return tooltip_; }
  const std::optional<Image>& icon() const { return icon_; }
  bool icon_is_template() const { return icon_is_template_; }
  const TrayIconOptions& options() const { return options_; }
  void fail_operations(std::optional<std::string> text) {
    tooltip_failure_ = text;
    icon_failure_ = text;
    hide_failure_ = std::move(text);
  }
  void fail_tooltip(std::optional<std::string> text) { tooltip_failure_ = std::move(text); }
  void fail_icon(std::optional<std::string> text) { icon_failure_ = std::move(text); }

 private:
  friend class HeadlessApp;
  std::weak_ptr<HeadlessApp> app_;
  TrayIconOptions options_;
  std::string tooltip_;
  std::optional<Image> icon_;
  bool icon_is_template_ = false;
  bool visible_ = true;
  std::optional<std::string> tooltip_failure_;
  std::optional<std::string> icon_failure_;
  std::optional<std::string> hide_failure_;
  std::atomic<bool> shown_{true};
};

// The loop sleeps on a condition variable until work comes.
class HeadlessQueue final : public MainQueue {
 public:
  // Waits until work is queued, at most until the deadline when there is one; true when work is
  // queued.
  bool wait_for_work(std::optional<std::chrono::steady_clock::time_point> deadline);

 protected:
  void wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable work_ready_;
};

class HeadlessApp : public Application, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create();
  ~HeadlessApp() override;

  // Application.
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  std::vector<std::string> args() override;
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
  Result<Image> image_from_png(std::span<const uint8_t> bytes) override;
  bool sync_with_main_thread() override;

  // Configuration by the test.
  void set_data_dir(Result<std::filesystem::path> dir);
  void set_resource_dir(Result<std::filesystem::path> dir);
  void set_args(std::vector<std::string> args);
  // The next operation named so fails with the text: "window", "menu-item:<id>",
  // "check-item:<id>", "separator", "menu", "picture", "tray", "app-menu", "message-box".
  void fail_next(const std::string& operation, const std::string& text);
  std::shared_ptr<HeadlessWindow> create_window(const std::string& label,
                                                const std::string& url = "index.html",
                                                bool webview_window = true);
  std::shared_ptr<HeadlessTray> create_tray(const std::string& id);

  // The user's events, injected by tests; each runs on the main thread.
  void click_menu(const std::string& id);  // a check item toggles before the handler runs
  void tray_event(const std::string& id, TrayEvent event);
  void request_close(const std::string& label);
  void destroy_window(const std::string& label);
  void answer_message_boxes();

  // Observations, main thread only.
  std::shared_ptr<HeadlessWindow> window(const std::string& label);
  std::shared_ptr<HeadlessTray> tray(const std::string& id);
  std::shared_ptr<HeadlessMenu> app_menu() const { return app_menu_; }
  std::vector<MessageBoxOptions> message_boxes() const { return boxes_; }

  // The event loop.
  bool on_main_thread() const { return queue_.on_main_thread(); }
  void post(std::function<void()> task);
  // Runs task on the main thread and waits for it; fails once the loop has shut down.
  Status run_on_main(const std::function<Status()>& task);
  // Runs posted work until done() holds or the timeout passes; true when done() held. done() is
  // checked after every task and at least every few milliseconds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void run_for(std::chrono::milliseconds duration);
  // The application's event loop with its handlers: setup, ready, every posted task, then the
  // exit request and the final exit. Returns the exit code.
  int run_event_loop(AppSpec& spec, const RunEventHandler& on_run);
  // Ends the loop for good: waiting callers and later requests fail.
  void shutdown();

  std::optional<int> exit_code() const;

  // Every platform call, in the order it took effect on the main thread, e.g.
  // "eval main: …", "navigate main: http://…/", "tray main-tray tooltip: …", "exit 0".
  std::vector<std::string> calls() const;
  void record(std::string call);
  // Every recorded call also goes to this sink (the test program writes them to a file).
  void set_call_sink(std::function<void(const std::string&)> sink);
  // Operations that should have run on the main thread but did not.
  int thread_violations() const;

 private:
  HeadlessApp();
  void check_main(const char* what);
  std::optional<std::string> take_failure(const std::string& operation);

  HeadlessQueue queue_;
  mutable std::mutex mutex_;
  bool exit_requested_ = false;  // set at once, before the request reaches the loop
  std::optional<int> exit_code_;
  std::vector<std::string> calls_;
  std::function<void(const std::string&)> call_sink_;
  int violations_ = 0;
  Result<std::filesystem::path> data_dir_{error("no data folder configured")};
  Result<std::filesystem::path> resource_dir_{error("no resource folder configured")};
  std::vector<std::string> args_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays_;
  std::shared_ptr<HeadlessMenu> app_menu_;
  std::vector<MessageBoxOptions> boxes_;
  std::vector<std::function<void(bool)>> box_answers_;
  const AppSpec* spec_ = nullptr;  // the handlers while the event loop runs

  friend class HeadlessWindow;
  friend class HeadlessTray;
  friend class HeadlessMenuItem;
};

// Builds applications on the headless platform. The test program uses it to run app_main.
class HeadlessPlatform : public Platform {
 public:
  // configure runs on the new application before the plug-ins initialise.
  explicit HeadlessPlatform(std::function<void(HeadlessApp&)> configure = {})
      : configure_(std::move(configure)) {}
  Result<std::unique_ptr<RunningApp>> build(AppSpec spec, AppContext context) override;
  std::shared_ptr<HeadlessApp> last_app() const { return last_app_; }

 private:
  std::function<void(HeadlessApp&)> configure_;
  std::shared_ptr<HeadlessApp> last_app_;
};

}  // namespace bx::headless
