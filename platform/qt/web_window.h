// The program's windows: a web view under the application menu. Internal to the desktop backend.
#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWebEngineView>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

class QMenuBar;

namespace bx::qt {

class QtApp;

// The top-level widget of a web-view window: the web view, under the application menu when one
// is installed.
class WebWindowWidget : public QWidget {
 public:
  WebWindowWidget(QtApp* app, std::string label);
  QWebEngineView* view() const { return view_; }
  void set_menu_bar(QMenuBar* bar);
  // The size of the web view, not of the window around it; the smallest the user may make it.
  void set_inner_size(QSize inner, QSize min_inner);
  // Shows the window and brings it to the front.
  void show_window();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtApp* app_;
  std::string label_;
  QWebEngineView* view_;
  QMenuBar* menu_bar_ = nullptr;
  void fit_to_inner_size();

  QSize inner_;
  QSize min_inner_;
  bool shown_ = false;  // until then the window is sized around the web view
};

// A window of the program as the platform's window and web view. What is asked of it from any
// thread is done on the main thread.
class QtWindow final : public Window, public Webview {
 public:
  QtWindow(std::weak_ptr<QtApp> app, std::string label);

  const std::string& label() const override { return label_; }
  bool is_webview_window() const override { return true; }
  std::shared_ptr<Application> app() const override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  std::shared_ptr<Window> window() const override { return self_.lock(); }
  Status eval(std::string script) override;
  Status navigate(const Url& url) override;

  // Main thread.
  void attach(WebWindowWidget* widget);
  WebWindowWidget* widget() const { return widget_; }
  // The address that navigation started with token goes on to, once; nothing for any other token.
  std::optional<std::string> take_navigation(const QString& token);

 private:
  friend class QtApp;
  Status on_main(std::function<void(WebWindowWidget&)> op);
  void first_load_finished();

  std::weak_ptr<QtApp> app_;
  std::weak_ptr<QtWindow> self_;
  std::string label_;
  QPointer<WebWindowWidget> widget_;
  // Main thread: a new window is shown once the setup step has returned, unless it was hidden
  // by then, so that a window asked to start hidden never flashes up.
  bool show_pending_ = false;
  // Main thread: scripts held until the first page load has finished.
  bool first_load_done_ = false;
  std::vector<std::string> held_scripts_;
  // Main thread: the navigation under way, until its page has been asked for. A later one
  // replaces it, as its load replaces the earlier load.
  QString navigation_token_;
  std::string navigation_target_;
};

}  // namespace bx::qt
