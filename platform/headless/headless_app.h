// A deterministic in-process platform for tests: the thread that creates it is the main thread;
// posted work runs there, in order, whenever the test pumps the loop. Every window, web view and
// tray operation is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.h"

namespace bx::headless {

class HeadlessApp;

class HeadlessWindow : public Window, public Webview {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, std::string url,
                 bool webview_window);

  const std::string& label() const override { return label_; }
  bool is_webview_window() const override { return webview_window_; }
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

  // Observations, main thread only.
  bool loaded() const { return loaded_; }
  const std::string& url() const { return url_; }
  const std::vector<std::string>& executed_scripts() const { return executed_; }
  size_t held_scripts() const { return held_.size(); }
  bool visible() const { return visible_; }

 private:
  friend class HeadlessApp;
  void run_or_post(std::function<void()> op);
  void execute(const std::string& script);

  std::weak_ptr<HeadlessApp> app_;
  std::weak_ptr<HeadlessWindow> self_;
  std::string label_;
  bool webview_window_;
  std::string url_;
  bool loaded_ = false;
  bool visible_ = true;
  std::vector<std::string> held_;
  std::vector<std::string> executed_;
  std::optional<std::string> navigation_failure_;
};

class HeadlessTray : public TrayIcon {
 public:
  HeadlessTray(std::weak_ptr<HeadlessApp> app, std::string id)
      : app_(std::move(app)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  Status set_tooltip(const std::string& text) override;
  Status set_icon(const Image& image) override;

  // Observations, main thread only.
  const std::string& tooltip() const { return tooltip_; }
  const std::optional<Image>& icon() const { return icon_; }
  void fail_operations(std::optional<std::string> text) { failure_ = std::move(text); }

 private:
  std::weak_ptr<HeadlessApp> app_;
  std::string id_;
  std::string tooltip_;
  std::optional<Image> icon_;
  std::optional<std::string> failure_;
};

class HeadlessApp : public Application, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create();
  ~HeadlessApp() override;

  // Application.
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> resource_dir() override;
  std::shared_ptr<Webview> get_webview(std::string_view label) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  void request_exit(int code) override;

  // Configuration by the test.
  void set_data_dir(Result<std::filesystem::path> dir);
  void set_resource_dir(Result<std::filesystem::path> dir);
  std::shared_ptr<HeadlessWindow> create_window(const std::string& label,
                                                const std::string& url = "index.html",
                                                bool webview_window = true);
  void destroy_window(const std::string& label);
  std::shared_ptr<HeadlessTray> create_tray(const std::string& id);

  // The event loop.
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void post(std::function<void()> task);
  // Runs task on the main thread and waits for it; fails once the loop has shut down.
  Status run_on_main(const std::function<Status()>& task);
  // Runs posted work until done() holds or the timeout passes; true when done() held. done() is
  // checked after every task and at least every few milliseconds.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs posted work for the given time.
  void run_for(std::chrono::milliseconds duration);
  // Ends the loop for good: waiting callers and later requests fail.
  void shutdown();

  std::optional<int> exit_code() const;

  // Every platform call, in the order it took effect on the main thread, e.g.
  // "eval main: …", "navigate main: http://…/", "tray main-tray tooltip: …", "exit 0".
  std::vector<std::string> calls() const;
  void record(std::string call);
  // Operations that should have run on the main thread but did not.
  int thread_violations() const;

 private:
  HeadlessApp();
  void check_main(const char* what);

  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> tasks_;
  bool shut_down_ = false;
  std::optional<int> exit_code_;
  std::vector<std::string> calls_;
  int violations_ = 0;
  Result<std::filesystem::path> data_dir_{error("no data folder configured")};
  Result<std::filesystem::path> resource_dir_{error("no resource folder configured")};
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays_;

  friend class HeadlessWindow;
  friend class HeadlessTray;
};

}  // namespace bx::headless
