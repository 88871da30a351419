/*
 * Runs windows, web views, menus, tray icons and the application loop without any display. Each
 * operation appends a text line to a call log and keeps its state in plain fields, and work meant
 * for the main thread goes through a task queue that run_event_loop, run_until or run_for drain
 * one task at a time. fail_next arms a one-shot error for a named operation. click_menu,
 * tray_event and request_close post tasks that call the spec's handlers as a user action would.
 * check_main counts calls made off the main thread instead of failing, and HeadlessPlatform::build
 * creates the app, lets configure_ and the plug-ins act on it, and wraps it for the run.
 */
#include "platform/headless/headless_app.h"

#include "platform/run_sequence.h"

namespace bx::headless {

// ---- window and web view -------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(std::weak_ptr<HeadlessApp> app, std::string label, std::string url,
                               bool webview_window)
    : app_(std::move(app)),
      label_(std::move(label)),
      webview_window_(webview_window),
      url_(std::move(url)) {}

// self_ is filled by create_window right after construction; this is empty once the window has
// been released.
std::shared_ptr<Window> HeadlessWindow::window() const { return self_.lock(); }

std::shared_ptr<Application> HeadlessWindow::app() const { return app_.lock(); }

// The op runs at once on the main thread and is queued otherwise; when the application is gone the
// op is dropped without a word.
void HeadlessWindow::run_or_post(std::function<void()> op) {
  auto app = app_.lock();
  if (!app) return;
  if (app->on_main_thread()) {
    op();
  } else {
    app->post(std::move(op));
  }
}

void HeadlessWindow::record(const std::string& what) {
  if (auto a = app_.lock()) a->record("window " + label_ + " " + what);
}

Status HeadlessWindow::show() {
  // The task holds a strong reference, so the window lives until the posted task has run.
  run_or_post([self = self_.lock()] {
    self->visible_ = true;
    self->record("show");
  });
  return {};
}

Status HeadlessWindow::hide() {
  run_or_post([self = self_.lock()] {
    self->visible_ = false;
    self->focused_ = false;
    self->record("hide");
  });
  return {};
}

Status HeadlessWindow::unminimize() {
  run_or_post([self = self_.lock()] {
    self->minimized_ = false;
    self->record("unminimize");
  });
  return {};
}

Status HeadlessWindow::set_focus() {
  run_or_post([self = self_.lock()] {
    // Focus acts only on a window that is visible and not minimised.
    if (!self->visible_ || self->minimized_) {
      self->record("focus ignored");
      return;
    }
    self->focused_ = true;
    self->record("focus");
  });
  return {};
}

// Unlike show and hide, this changes the state at once on the calling thread and makes no
// check_main.
void HeadlessWindow::minimize() {
  minimized_ = true;
  focused_ = false;
  record("minimize");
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
    // Scripts that arrive before finish_load wait in held_ and run later in the order they were
    // posted.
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
  // While a navigation failure is set, each call returns its text and posts nothing; this method
  // does not clear it.
  if (navigation_failure_) return error(*navigation_failure_);
  auto self = self_.lock();
  app->post([self, href = url.href()] {
    self->url_ = href;
    if (auto a = self->app_.lock()) a->record("navigate " + self->label_ + ": " + href);
  });
  return {};
}

// Swapping empties held_ before the replay, so loaded_ is already true while the held scripts run
// through execute.
void HeadlessWindow::finish_load() {
  if (auto a = app_.lock()) a->check_main("finish_load");
  loaded_ = true;
  std::vector<std::string> held;
  held.swap(held_);
  for (const auto& s : held) execute(s);
}

// ---- menus and tray --------------------------------------------------------------------------

Status HeadlessMenuItem::set_checked(bool checked) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  // run_on_main runs the task on the main thread and the caller waits for it, which is why the
  // lambda may capture checked and app by reference.
  return app->run_on_main([&]() -> Status {
    checked_ = checked;
    app->record("check " + options_.id + ": " + (checked ? "on" : "off"));
    return {};
  });
}

// The tooltip, icon and template flag start from the options, and the setters below change them
// afterwards.
HeadlessTray::HeadlessTray(std::weak_ptr<HeadlessApp> app, TrayIconOptions options)
    : app_(std::move(app)), options_(std::move(options)) {
  if (options_.tooltip) tooltip_ = *options_.tooltip;
  icon_ = options_.icon;
  icon_is_template_ = options_.icon_is_template;
}

std::shared_ptr<Application> HeadlessTray::app() const { return app_.lock(); }

Status HeadlessTray::set_tooltip(const std::string& text) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  return app->run_on_main([&]() -> Status {
    app->check_main("tray tooltip");
    // A set tooltip failure makes this call return its text and leaves the tooltip unchanged.
    if (tooltip_failure_) return error(*tooltip_failure_);
    tooltip_ = text;
    app->record("tray " + id() + " tooltip: " + text);
    return {};
  });
}

Status HeadlessTray::set_icon(const Image& image) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  return app->run_on_main([&]() -> Status {
    app->check_main("tray icon");
    if (icon_failure_) return error(*icon_failure_);
    icon_ = image;
    icon_is_template_ = false;  // a picture set later is drawn in its own colours
    app->record("tray " + id() + " icon: " + std::to_string(image.width) + "x" +
                std::to_string(image.height));
    return {};
  });
}

Status HeadlessTray::hide() {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  return app->run_on_main([&]() -> Status {
    app->check_main("tray hide");
    if (hide_failure_) return error(*hide_failure_);
    visible_ = false;
    app->record("tray " + id() + " hide");
    return {};
  });
}

// ---- application ---------------------------------------------------------------------------

bool HeadlessQueue::wait_for_work(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  // Without a deadline this waits until there is work and always returns true; with one it returns
  // false when the deadline passes first.
  if (!deadline) {
    work_ready_.wait(lock, [&] { return has_work(); });
    return true;
  }
  return work_ready_.wait_until(lock, *deadline, [&] { return has_work(); });
}

void HeadlessQueue::wake() {
  // Taken so that the notification cannot fall between a waiter's look at the queue and its
  // sleep.
  std::lock_guard lock(mutex_);
  work_ready_.notify_all();
}

HeadlessApp::HeadlessApp() = default;

HeadlessApp::~HeadlessApp() = default;

std::shared_ptr<HeadlessApp> HeadlessApp::create() {
  // The app lives in a shared_ptr from the start, because windows, trays and handlers reach it
  // through weak_from_this and shared_from_this.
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

// A round trip through the main queue. It is false when an exit was requested before the task ran,
// or when run_on_main reports an error.
bool HeadlessApp::sync_with_main_thread() {
  Status s = run_on_main([this]() -> Status {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return error("exiting");
    return {};
  });
  return s.ok();
}

// exit_requested_ is set at once, but the code is stored only by the posted task, and only the
// first one counts: request_exit(3) and then request_exit(5) end with 3. After a queue shutdown
// this does nothing.
void HeadlessApp::request_exit(int code) {
  if (queue_.is_shut_down()) return;
  {
    std::lock_guard lock(mutex_);
    exit_requested_ = true;
  }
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
  // The window cannot obtain a shared pointer to itself in its constructor, so self_ is filled
  // here before any method locks it.
  auto w = std::make_shared<HeadlessWindow>(weak_from_this(), label, url, webview_window);
  w->self_ = w;
  record("window " + label + " create: " + url);
  std::lock_guard lock(mutex_);
  // A second window with the same label replaces the first one in the map.
  windows_[label] = w;
  return w;
}

// The window is fetched before it is erased so the handler still receives it; inside the handler,
// window(label) already returns null.
void HeadlessApp::destroy_window(const std::string& label) {
  check_main("destroy_window");
  auto w = window(label);
  if (!w) return;
  record("window " + label + " destroy");
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // spec_ is set only during run_event_loop, so no destroyed event goes out outside the run.
  if (spec_ != nullptr && spec_->on_window_event) {
    spec_->on_window_event(*w, WindowEvent(WindowEventKind::kDestroyed));
  }
}

std::shared_ptr<HeadlessTray> HeadlessApp::create_tray(const std::string& id) {
  check_main("create_tray");
  TrayIconOptions options;
  options.id = id;
  auto t = std::make_shared<HeadlessTray>(weak_from_this(), std::move(options));
  record("tray " + id + " create");
  std::lock_guard lock(mutex_);
  trays_[id] = t;
  return t;
}

std::shared_ptr<HeadlessWindow> HeadlessApp::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<HeadlessTray> HeadlessApp::tray(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::vector<std::string> HeadlessApp::args() {
  std::lock_guard lock(mutex_);
  return args_;
}

void HeadlessApp::set_args(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  args_ = std::move(args);
}

// One pending failure per operation name, and a second call replaces its text. For example,
// fail_next("tray", "no tray") makes the next build_tray_icon return "no tray", and the one after
// succeeds.
void HeadlessApp::fail_next(const std::string& operation, const std::string& text) {
  std::lock_guard lock(mutex_);
  failures_[operation] = text;
}

std::optional<std::string> HeadlessApp::take_failure(const std::string& operation) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  std::string text = it->second;
  failures_.erase(it);
  return text;
}

Result<std::shared_ptr<Window>> HeadlessApp::build_webview_window(const WebviewWindowOptions& o) {
  check_main("build_webview_window");
  if (auto f = take_failure("window")) return error(*f);
  // The sizes are truncated toward zero, so 800.7 is logged as "800".
  auto to_text = [](double v) { return std::to_string(static_cast<long long>(v)); };
  record("window " + o.label + " options: title=" + o.title + " size=" + to_text(o.inner_width) +
         "x" + to_text(o.inner_height) + " min=" + to_text(o.min_inner_width) + "x" +
         to_text(o.min_inner_height));
  return std::shared_ptr<Window>(create_window(o.label, o.page));
}

Result<std::shared_ptr<MenuItem>> HeadlessApp::make_menu_item(const MenuItemOptions& options) {
  check_main("make_menu_item");
  // Menu item failures are keyed by id, for example "menu-item:quit".
  if (auto f = take_failure("menu-item:" + options.id)) return error(*f);
  record("menu-item " + options.id + ": " + options.text + (options.enabled ? "" : " (disabled)"));
  return std::shared_ptr<MenuItem>(
      std::make_shared<HeadlessMenuItem>(weak_from_this(), options, false, false));
}

Result<std::shared_ptr<CheckMenuItem>> HeadlessApp::make_check_menu_item(
    const MenuItemOptions& options, bool checked) {
  check_main("make_check_menu_item");
  if (auto f = take_failure("check-item:" + options.id)) return error(*f);
  record("check-item " + options.id + ": " + options.text + (checked ? " (checked)" : ""));
  return std::shared_ptr<CheckMenuItem>(
      std::make_shared<HeadlessMenuItem>(weak_from_this(), options, true, checked));
}

Result<std::shared_ptr<MenuItem>> HeadlessApp::make_separator() {
  check_main("make_separator");
  if (auto f = take_failure("separator")) return error(*f);
  record("separator");
  return std::shared_ptr<MenuItem>(
      std::make_shared<HeadlessMenuItem>(weak_from_this(), MenuItemOptions{}, false, false));
}

Result<std::shared_ptr<Menu>> HeadlessApp::make_menu(
    const std::vector<std::shared_ptr<MenuItem>>& items) {
  check_main("make_menu");
  if (auto f = take_failure("menu")) return error(*f);
  std::string ids;
  // The ids are joined with commas and an empty id is shown as "-": open, a separator and quit
  // give "open,-,quit".
  for (const auto& i : items) ids += (ids.empty() ? "" : ",") + (i->id().empty() ? "-" : i->id());
  record("menu: " + ids);
  return std::shared_ptr<Menu>(std::make_shared<HeadlessMenu>(items));
}

// This makes no check_main call, so a failure armed under "picture" is the only difference from
// plain decoding.
Result<Image> HeadlessApp::image_from_png(std::span<const uint8_t> bytes) {
  if (auto f = take_failure("picture")) return error(*f);
  return decode_png(bytes);
}

Result<std::shared_ptr<TrayIcon>> HeadlessApp::build_tray_icon(TrayIconOptions options) {
  check_main("build_tray_icon");
  if (auto f = take_failure("tray")) return error(*f);
  std::string ids;
  // A menu that is not a HeadlessMenu logs an empty id list.
  if (auto m = std::dynamic_pointer_cast<HeadlessMenu>(options.menu)) {
    for (const auto& i : m->items()) {
      ids += (ids.empty() ? "" : ",") + (i->id().empty() ? "-" : i->id());
    }
  }
  record("tray " + options.id + " build: icon=" +
         (options.icon
              ? std::to_string(options.icon->width) + "x" + std::to_string(options.icon->height)
              : "none") +
         " template=" + (options.icon_is_template ? "on" : "off") +
         " tooltip=" + options.tooltip.value_or("") + " menu=" + ids +
         " left-click-menu=" + (options.menu_on_left_click ? "on" : "off"));
  // The options are moved only after the log line above has read them.
  auto t = std::make_shared<HeadlessTray>(weak_from_this(), std::move(options));
  std::lock_guard lock(mutex_);
  // The map is keyed by the tray's id, so a later tray with the same id replaces the earlier one.
  trays_[t->id()] = t;
  return std::shared_ptr<TrayIcon>(t);
}

Result<std::shared_ptr<Menu>> HeadlessApp::set_app_menu(std::shared_ptr<Menu> menu) {
  check_main("set_app_menu");
  if (auto f = take_failure("app-menu")) return error(*f);
  // The previous menu is returned even when the new one is null; here an empty item id is logged
  // as empty, not "-".
  auto previous = std::move(app_menu_);
  app_menu_ = std::dynamic_pointer_cast<HeadlessMenu>(menu);
  std::string ids;
  if (app_menu_) {
    for (const auto& i : app_menu_->items()) ids += (ids.empty() ? "" : ",") + i->id();
  }
  record("app-menu: " + ids);
  return std::shared_ptr<Menu>(previous);
}

Status HeadlessApp::show_message_box(const MessageBoxOptions& options,
                                     std::function<void(bool)> on_answer) {
  check_main("show_message_box");
  if (auto f = take_failure("message-box")) return error(*f);
  record("message-box " + options.title + ": " + options.message);
  // boxes_ and box_answers_ grow in step, one entry for each box shown.
  boxes_.push_back(options);
  box_answers_.push_back(std::move(on_answer));
  return {};
}

// Every pending box is answered with true in the order it was shown. Because the list is moved out
// first, a box opened by a callback stays pending until the next call.
void HeadlessApp::answer_message_boxes() {
  auto answers = std::move(box_answers_);
  box_answers_.clear();
  for (auto& a : answers) {
    if (a) a(true);
  }
}

// Only check items in tray menus are flipped, in every tray whose menu has the id, and app_menu_
// is not searched. The handler then sees the new mark.
void HeadlessApp::click_menu(const std::string& id) {
  post([this, id] {
    record("user: menu " + id);
    // A real menu flips a check item's mark as it is clicked, before the handler hears of it.
    for (auto& [_, t] : trays_) {
      auto m = std::dynamic_pointer_cast<HeadlessMenu>(t->options().menu);
      if (!m) continue;
      for (const auto& item : m->items()) {
        auto h = std::dynamic_pointer_cast<HeadlessMenuItem>(item);
        if (h && h->checkable() && h->id() == id) h->checked_ = !h->checked_;
      }
    }
    if (spec_ != nullptr && spec_->on_menu_event) spec_->on_menu_event(shared_from_this(), {id});
  });
}

void HeadlessApp::tray_event(const std::string& id, TrayEvent event) {
  post([this, id, event] {
    auto t = tray(id);
    if (!t) return;
    TrayEvent e = event;
    e.id = id;
    // Only a button release counts as a click. A right release always logs "menu opened", and a
    // left release does so only with menu_on_left_click; on_event runs in every case.
    bool click = e.kind == TrayEventKind::kClick && e.state == MouseButtonState::kUp;
    if (click && (e.button == MouseButton::kRight ||
                  (e.button == MouseButton::kLeft && t->options().menu_on_left_click))) {
      record("tray " + id + " menu opened");
    }
    if (t->options().on_event) t->options().on_event(*t, e);
  });
}

void HeadlessApp::request_close(const std::string& label) {
  post([this, label] {
    auto w = window(label);
    if (!w) return;
    record("user: close " + label);
    WindowEvent event(WindowEventKind::kCloseRequested);
    if (spec_ != nullptr && spec_->on_window_event) spec_->on_window_event(*w, event);
    // A handler that prevents the close keeps the window; otherwise destroy_window removes it and
    // sends the destroyed event.
    if (!event.close_prevented()) destroy_window(label);
  });
}

int HeadlessApp::run_event_loop(AppSpec& spec, const RunEventHandler& on_run) {
  check_main("run_event_loop");
  spec_ = &spec;
  RunHooks hooks;
  // The exit code is checked between tasks, so tasks queued after the exit task are left unrun.
  hooks.loop = [this] {
    while (!exit_code()) {
      queue_.wait_for_work(std::nullopt);
      queue_.run_next();
    }
    return *exit_code();
  };
  int code = run_until_exit(shared_from_this(), spec, queue_, on_run, hooks);
  // Cleared after the run, so user actions posted later no longer reach the spec's handlers.
  spec_ = nullptr;
  return code;
}

void HeadlessApp::set_call_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  call_sink_ = std::move(sink);
}

void HeadlessApp::post(std::function<void()> task) { (void)queue_.post(std::move(task)); }

Status HeadlessApp::run_on_main(const std::function<Status()>& task) {
  return queue_.run_and_wait(task);
}

// Meant for the main thread. done() is checked before each task and at least every 5 ms; a 12 ms
// timeout with no work waits 5, 5 and 2 ms and then gives done() one last look.
bool HeadlessApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  check_main("run_until");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    // done() may depend on things outside the loop (files, other processes): look again at
    // least every few milliseconds.
    auto slice =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    if (!queue_.wait_for_work(slice)) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      continue;
    }
    queue_.run_next();
  }
}

void HeadlessApp::run_for(std::chrono::milliseconds duration) {
  // done() never holds, so queued tasks run for the whole duration.
  run_until([] { return false; }, duration);
}

void HeadlessApp::shutdown() { queue_.shutdown(); }

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<std::string> HeadlessApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The sink runs with mutex_ held; a sink that calls back into a method taking mutex_ would lock
// the same non-recursive std::mutex again.
void HeadlessApp::record(std::string call) {
  std::lock_guard lock(mutex_);
  if (call_sink_) call_sink_(call);
  calls_.push_back(std::move(call));
}

int HeadlessApp::thread_violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// This only counts violations; the name passed in is not used.
void HeadlessApp::check_main(const char* /*what*/) {
  if (on_main_thread()) return;
  std::lock_guard lock(mutex_);
  ++violations_;
}

}  // namespace bx::headless

namespace bx::headless {
namespace {

class HeadlessRunningApp : public RunningApp {
 public:
  HeadlessRunningApp(std::shared_ptr<HeadlessApp> app, AppSpec spec, AppContext context)
      : app_(std::move(app)), spec_(std::move(spec)), context_(std::move(context)) {}
  ApplicationHandle handle() override { return app_; }
  // The exit code of the loop goes straight to end_application, which ends the process.
  [[noreturn]] void run(RunEventHandler on_run) override {
    end_application(*app_, spec_, app_->run_event_loop(spec_, on_run));
  }

 private:
  std::shared_ptr<HeadlessApp> app_;
  AppSpec spec_;
  AppContext context_;
};

}  // namespace

Result<std::unique_ptr<RunningApp>> HeadlessPlatform::build(AppSpec spec, AppContext context) {
  auto app = HeadlessApp::create();
  // last_app_ is set before configure_ and the plug-ins run, so it points at this app even when
  // the build fails.
  last_app_ = app;
  // configure_ acts before the plug-ins initialise, so they already see its directories, arguments
  // and armed failures.
  if (configure_) configure_(*app);
  // On a plug-in error the app is not wrapped, and the error is returned.
  if (Status s = start_application(app, spec, context); !s) return s.error();
  return std::unique_ptr<RunningApp>(
      std::make_unique<HeadlessRunningApp>(app, std::move(spec), std::move(context)));
}

}  // namespace bx::headless
