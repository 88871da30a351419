#include "platform/headless/headless_app.h"

#include <future>

namespace bx::headless {

// ---- window and web view -------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, std::string url,
                               bool webview_window)
    : app_(std::move(app)),
      label_(std::move(label)),
      webview_window_(webview_window),
      url_(std::move(url)) {}

std::shared_ptr<Window> HeadlessWindow::window() const { return self_.lock(); }

void HeadlessWindow::run_or_post(std::function<void()> op) {
  auto app = app_.lock();
  if (!app) return;
  if (app->on_main_thread()) {
    op();
  } else {
    app->post(std::move(op));
  }
}

Status HeadlessWindow::show() {
  run_or_post([this, app = app_] {
    visible_ = true;
    if (auto a = app.lock()) a->record("window " + label_ + " show");
  });
  return {};
}

Status HeadlessWindow::hide() {
  run_or_post([this, app = app_] {
    visible_ = false;
    if (auto a = app.lock()) a->record("window " + label_ + " hide");
  });
  return {};
}

Status HeadlessWindow::unminimize() {
  run_or_post([this, app = app_] {
    if (auto a = app.lock()) a->record("window " + label_ + " unminimize");
  });
  return {};
}

Status HeadlessWindow::set_focus() {
  run_or_post([this, app = app_] {
    if (auto a = app.lock()) a->record("window " + label_ + " focus");
  });
  return {};
}

void HeadlessWindow::execute(const std::string& script) {
  executed_.push_back(script);
  if (auto a = app_.lock()) a->record("eval " + label_ + ": " + script);
}

Status HeadlessWindow::eval(std::string script) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  // Always posted, also from the main thread, as a real web view evaluates asynchronously.
  auto self = self_.lock();
  app->post([self, script = std::move(script)] {
    if (self->loaded_) {
      self->execute(script);
    } else {
      self->held_.push_back(script);
    }
  });
  return {};
}

Status HeadlessWindow::navigate(const Url& url) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  if (navigation_failure_) return error(*navigation_failure_);
  auto self = self_.lock();
  app->post([self, href = url.href()] {
    self->url_ = href;
    if (auto a = self->app_.lock()) a->record("navigate " + self->label_ + ": " + href);
  });
  return {};
}

void HeadlessWindow::finish_load() {
  if (auto a = app_.lock()) a->check_main("finish_load");
  loaded_ = true;
  std::vector<std::string> held;
  held.swap(held_);
  for (const auto& s : held) execute(s);
}

// ---- tray ----------------------------------------------------------------------------------

Status HeadlessTray::set_tooltip(const std::string& text) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  return app->run_on_main([&]() -> Status {
    app->check_main("tray tooltip");
    if (failure_) return error(*failure_);
    tooltip_ = text;
    app->record("tray " + id_ + " tooltip: " + text);
    return {};
  });
}

Status HeadlessTray::set_icon(const Image& image) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  return app->run_on_main([&]() -> Status {
    app->check_main("tray icon");
    if (failure_) return error(*failure_);
    icon_ = image;
    app->record("tray " + id_ + " icon: " + std::to_string(image.width) + "x" +
                std::to_string(image.height));
    return {};
  });
}

// ---- application ---------------------------------------------------------------------------

HeadlessApp::HeadlessApp() : main_thread_(std::this_thread::get_id()) {}

HeadlessApp::~HeadlessApp() = default;

std::shared_ptr<HeadlessApp> HeadlessApp::create() {
  return std::shared_ptr<HeadlessApp>(new HeadlessApp());
}

Result<std::filesystem::path> HeadlessApp::data_dir() {
  std::lock_guard lock(mutex_);
  return data_dir_;
}

Result<std::filesystem::path> HeadlessApp::resource_dir() {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

void HeadlessApp::set_data_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(dir);
}

void HeadlessApp::set_resource_dir(Result<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

std::shared_ptr<Webview> HeadlessApp::get_webview(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<TrayIcon> HeadlessApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return nullptr;
  return it->second;
}

void HeadlessApp::request_exit(int code) {
  post([this, code] {
    record("exit " + std::to_string(code));
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  });
}

std::shared_ptr<HeadlessWindow> HeadlessApp::create_window(const std::string& label,
                                                           const std::string& url,
                                                           bool webview_window) {
  check_main("create_window");
  auto w = std::make_shared<HeadlessWindow>(weak_from_this(), label, url, webview_window);
  w->self_ = w;
  record("window " + label + " create: " + url);
  std::lock_guard lock(mutex_);
  windows_[label] = w;
  return w;
}

void HeadlessApp::destroy_window(const std::string& label) {
  check_main("destroy_window");
  record("window " + label + " destroy");
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::shared_ptr<HeadlessTray> HeadlessApp::create_tray(const std::string& id) {
  check_main("create_tray");
  auto t = std::make_shared<HeadlessTray>(weak_from_this(), id);
  record("tray " + id + " create");
  std::lock_guard lock(mutex_);
  trays_[id] = t;
  return t;
}

void HeadlessApp::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    tasks_.push_back(std::move(task));
  }
  work_ready_.notify_all();
}

Status HeadlessApp::run_on_main(const std::function<Status()>& task) {
  if (on_main_thread()) return task();
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return error("the event loop has ended");
    // A task dropped unrun by shutdown() breaks the promise, which the waiter sees below.
    tasks_.push_back([done, &task] { done->set_value(task()); });
  }
  work_ready_.notify_all();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return error("the event loop has ended");
  }
}

bool HeadlessApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  check_main("run_until");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // done() may depend on things outside the loop (files, other processes): look again at
      // least every few milliseconds.
      auto slice =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
      if (!work_ready_.wait_until(lock, slice, [&] { return !tasks_.empty(); })) {
        lock.unlock();
        if (std::chrono::steady_clock::now() >= deadline) return done();
        continue;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void HeadlessApp::run_for(std::chrono::milliseconds duration) {
  run_until([] { return false; }, duration);
}

void HeadlessApp::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(tasks_);
  }
  // Dropping the tasks outside the lock breaks the promises of waiting callers.
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> HeadlessApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void HeadlessApp::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

int HeadlessApp::thread_violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void HeadlessApp::check_main(const char* /*what*/) {
  if (on_main_thread()) return;
  std::lock_guard lock(mutex_);
  ++violations_;
}

}  // namespace bx::headless
