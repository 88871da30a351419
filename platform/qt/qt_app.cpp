/*
 * Implements the application on Qt. It keeps the web-view windows by label and the tray icons by
 * id in two maps under one mutex. It builds windows, trays and menus on request, and passes the
 * toolkit's callbacks (close requests, navigation tokens, menu clicks, tray clicks) to the
 * handlers given by set_spec. Work that must follow the current call on the main thread is posted
 * to the QtMainQueue, which delivers through receiver_. The web profile is made on first use, with
 * both scheme handlers installed, and is shut down in close_web_views once every page is deleted.
 */
#include "platform/qt/qt_app.h"

#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QSize>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <chrono>
#include <utility>

#include "platform/posix/dirs.h"
#include "platform/qt/asset_scheme.h"
#include "platform/qt/menus.h"
#include "platform/qt/navigation_scheme.h"
#include "platform/qt/strings.h"
#include "platform/qt/tray.h"
#include "platform/qt/web_profile.h"
#include "platform/qt/web_window.h"

namespace bx::qt {
namespace {

// How long the final exit waits for the engine to write out what the pages stored once their
// profile is gone. It takes milliseconds; what is left of the engine's teardown still fits into
// the limit of the whole.
constexpr std::chrono::seconds STORES_WRITTEN_LIMIT{5};

}  // namespace

// Members are built in declaration order, and main_ takes receiver_'s pointer, so receiver_ must
// stay declared before main_.
QtApp::QtApp(std::vector<std::string> args, const AppContext& context)
    : receiver_(std::make_unique<QObject>()),
      main_(std::make_unique<QtMainQueue>(receiver_.get())),
      args_(std::move(args)),
      identifier_(context.config.bundle_identifier),
      assets_(context.assets.get()) {}

Result<std::filesystem::path> QtApp::data_dir() { return posix::app_data_dir(identifier_); }

Result<std::filesystem::path> QtApp::resource_dir() { return posix::executable_dir(); }

// Answers null for an unknown label.
std::shared_ptr<Webview> QtApp::get_webview(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<TrayIcon> QtApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// The profile is made once and reused. Both handlers take the profile as their parent, so they are
// freed with it.
QWebEngineProfile* QtApp::profile() {
  if (profile_ != nullptr) return profile_;
  profile_ = new_web_profile(data_dir(), receiver_.get());
  profile_->installUrlSchemeHandler(APP_SCHEME, new AssetSchemeHandler(assets_, profile_));
  profile_->installUrlSchemeHandler(NAVIGATION_SCHEME, new NavigationSchemeHandler(this, profile_));
  return profile_;
}

// Every call makes a new bar holding the app menu's actions, since one action can sit in several
// widgets. It answers null when no app menu is set or its QMenu has been deleted.
QMenuBar* QtApp::make_menu_bar() const {
  if (!app_menu_ || !app_menu_->menu()) return nullptr;
  auto* bar = new QMenuBar();
  bar->addActions(app_menu_->menu()->actions());
  return bar;
}

// Fails on a label already registered. Otherwise it builds the widget and page, starts loading
// page_url(o.page), registers the window, and posts the first show to the main queue.
Result<std::shared_ptr<Window>> QtApp::build_webview_window(const WebviewWindowOptions& o) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(o.label) != 0) {
      return error("a window labelled \"" + o.label + "\" exists already");
    }
  }
  auto window = std::make_shared<QtWindow>(weak_from_this(), o.label);
  window->self_ = window;
  auto* widget = new WebWindowWidget(this, o.label);
  widget->setWindowTitle(qstr(o.title));
  // The page is a child of the view and uses the one shared profile.
  auto* page = new QWebEnginePage(profile(), widget->view());
  // The program's own pages are local content, which the engine lets reach no remote address
  // otherwise: the navigation page could not take the window on to the panel. Their requests to
  // remote addresses remain subject to the cross-origin rules, and remote pages stay barred from
  // local ones all the same.
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  widget->view()->setPage(page);
  widget->set_inner_size(QSize(int(o.inner_width), int(o.inner_height)),
                         QSize(int(o.min_inner_width), int(o.min_inner_height)));
  if (QMenuBar* bar = make_menu_bar()) widget->set_menu_bar(bar);
  window->attach(widget);
  page->setUrl(page_url(o.page));
  {
    std::lock_guard lock(mutex_);
    windows_[o.label] = window;
  }
  // The window exists on the desktop from now on, mapped or not.
  widget->winId();
  // The posted call checks and clears the flag, so it shows the window at most once. It shows
  // nothing if the flag was cleared or the widget is gone by the time it runs.
  window->show_pending_ = true;
  main_->post([window] {
    if (window->show_pending_ && window->widget_) {
      window->show_pending_ = false;
      window->widget_->show_window();
    }
  });
  return std::shared_ptr<Window>(window);
}

// An unknown label answers true, so the close goes ahead. Otherwise the window closes unless the
// handler prevented it through the event.
bool QtApp::close_requested(const std::string& label) {
  std::shared_ptr<QtWindow> window;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return true;
    window = it->second;
  }
  WindowEvent event(WindowEventKind::kCloseRequested);
  // The window is copied out of the lock first. The handler may call get_webview, which takes the
  // same non-recursive mutex.
  if (spec_ != nullptr && spec_->on_window_event) spec_->on_window_event(*window, event);
  return !event.close_prevented();
}

// The loop works on a copy of the windows, so no lock is held while each window is asked. The
// first window that knows the token returns its address.
std::optional<std::string> QtApp::take_navigation(const QString& token) {
  std::vector<std::shared_ptr<QtWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, w] : windows_) windows.push_back(w);
  }
  for (const auto& w : windows) {
    if (auto target = w->take_navigation(token)) return target;
  }
  return std::nullopt;
}

// The window leaves the map at once, so get_webview stops finding it. Deleting the widget and
// reporting kDestroyed are posted, so they run after the current toolkit callback; the lambda
// keeps the window alive until then.
void QtApp::window_closed(const std::string& label) {
  std::shared_ptr<QtWindow> window;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    window = it->second;
    windows_.erase(it);
  }
  main_->post([this, window] {
    if (window->widget_) window->widget_->deleteLater();
    if (spec_ != nullptr && spec_->on_window_event) {
      spec_->on_window_event(*window, WindowEvent(WindowEventKind::kDestroyed));
    }
  });
}

void QtApp::hide_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [_, w] : windows_) {
    if (w->widget_) w->widget_->hide();
  }
  for (const auto& [_, t] : trays_) {
    if (t->icon_) t->icon_->hide();
  }
}

void QtApp::close_web_views() {
  std::vector<std::shared_ptr<QtWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, w] : windows_) windows.push_back(w);
  }
  // The pages go first: a profile shuts down only once no page uses it.
  for (const auto& w : windows) delete w->widget_.data();
  close_web_profile(profile_, STORES_WRITTEN_LIMIT);
  // Cleared, so a later profile() call would make a new profile.
  profile_ = nullptr;
}

void QtApp::menu_clicked(const std::string& id) {
  if (spec_ != nullptr && spec_->on_menu_event) spec_->on_menu_event(shared_from_this(), {id});
}

Result<std::shared_ptr<MenuItem>> QtApp::make_menu_item(const MenuItemOptions& options) {
  // Items are owned by receiver_, so their actions live no longer than this application. Each
  // item's QPointer turns null when its action goes.
  return std::shared_ptr<MenuItem>(QtMenuItem::make(weak_from_this(), receiver_.get(), options));
}

Result<std::shared_ptr<CheckMenuItem>> QtApp::make_check_menu_item(const MenuItemOptions& options,
                                                                   bool checked) {
  return std::shared_ptr<CheckMenuItem>(
      QtMenuItem::make(weak_from_this(), receiver_.get(), options, checked));
}

Result<std::shared_ptr<MenuItem>> QtApp::make_separator() {
  return std::shared_ptr<MenuItem>(QtMenuItem::make_separator(weak_from_this(), receiver_.get()));
}

Result<std::shared_ptr<Menu>> QtApp::make_menu(
    const std::vector<std::shared_ptr<MenuItem>>& items) {
  auto menu = QtMenu::make(items);
  if (!menu) return menu.error();
  return std::shared_ptr<Menu>(std::move(menu).value());
}

// The app-wide filter is installed only once, when the first tray is built.
void QtApp::watch_tray_clicks() {
  if (tray_click_filter_ != nullptr) return;
  tray_click_filter_ = new TrayClickFilter(this, receiver_.get());
  qApp->installEventFilter(tray_click_filter_);
}

bool QtApp::tray_left_button(QPoint at, MouseButtonState state) {
  std::shared_ptr<QtTray> tray;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, t] : trays_) {
      // The loop does not stop at a match: when several icons contain the point, the last one in
      // id order gets the click.
      if (t->icon_ && t->icon_->geometry().contains(at)) tray = t;
    }
  }
  if (!tray) return false;
  // The handler runs outside the lock.
  tray->left_button(state);
  return true;
}

Result<std::shared_ptr<TrayIcon>> QtApp::build_tray_icon(TrayIconOptions options) {
  {
    std::lock_guard lock(mutex_);
    if (trays_.count(options.id) != 0) {
      return error("a tray icon with the id \"" + options.id + "\" exists already");
    }
  }
  auto built = QtTray::build(weak_from_this(), std::move(options), receiver_.get());
  if (!built) return built.error();
  std::shared_ptr<QtTray> tray = std::move(built).value();
  watch_tray_clicks();
  // The tray is docked before it is registered, so tray_by_id finds it only once it is docked.
  tray->dock();
  {
    std::lock_guard lock(mutex_);
    trays_[tray->id()] = tray;
  }
  return std::shared_ptr<TrayIcon>(tray);
}

Result<std::shared_ptr<Menu>> QtApp::set_app_menu(std::shared_ptr<Menu> menu) {
  auto own = std::dynamic_pointer_cast<QtMenu>(menu);
  // A null menu clears the app menu; only a menu of another platform is refused.
  if (menu && !own) return error("a menu of another platform");
  // The old menu is moved out first so it can be returned to the caller.
  std::shared_ptr<Menu> previous = std::move(app_menu_);
  app_menu_ = std::move(own);
  // This desktop has no menu bar of the application's own: each web-view window carries it.
  std::vector<std::shared_ptr<QtWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, w] : windows_) windows.push_back(w);
  }
  for (const auto& w : windows) {
    // Each existing window gets a new bar, or null when the menu was cleared.
    if (w->widget_) w->widget_->set_menu_bar(make_menu_bar());
  }
  return previous;
}

Status QtApp::show_message_box(const MessageBoxOptions& options,
                               std::function<void(bool)> on_answer) {
  auto* box = new QMessageBox(QMessageBox::Information, qstr(options.title), qstr(options.message),
                              QMessageBox::Ok);
  // Shown without waiting and without blocking any other window.
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The box has only Ok, so on_answer gets true however the box was finished.
  QObject::connect(box, &QMessageBox::finished, box, [on_answer = std::move(on_answer)](int) {
    guard_main([&] {
      if (on_answer) on_answer(true);
    });
  });
  box->show();
  return {};
}

// exit_requested_ is atomic, so sync_with_main_thread sees the request at once from any thread.
// The first posted exit sets exit_code_, and later ones return early: request_exit(1) and then
// request_exit(0) exits with 1.
void QtApp::request_exit(int code) {
  exit_requested_ = true;
  // Once the queue is shut down the final exit is under way already; it ends the process.
  main_->post([this, code] {
    if (exit_code_) return;
    exit_code_ = code;
    QCoreApplication::exit(code);
  });
}

// Blocks the caller until the main thread has run the check. It answers false once an exit was
// requested, or when the queued call returns an error.
bool QtApp::sync_with_main_thread() {
  return main_
      ->run_and_wait([this]() -> Status {
        if (exit_requested_) return error("the application is exiting");
        return {};
      })
      .ok();
}

}  // namespace bx::qt
