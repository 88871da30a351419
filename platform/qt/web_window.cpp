#include "platform/qt/web_window.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <utility>

#include "platform/qt/main_thread.h"
#include "platform/qt/navigation_scheme.h"
#include "platform/qt/qt_app.h"
#include "platform/qt/strings.h"
#include "platform/qt/web_view.h"
#include "platform/url.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bx::qt {

WebWindowWidget::WebWindowWidget(QtApp* app, std::string label)
    : app_(app), label_(std::move(label)), view_(new WebView(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_);
}

void WebWindowWidget::set_menu_bar(QMenuBar* bar) {
  int old_height = menu_bar_ ? menu_bar_->height() : 0;
  if (menu_bar_) menu_bar_->deleteLater();
  menu_bar_ = bar;
  layout()->setMenuBar(bar);
  if (!shown_) {
    fit_to_inner_size();
    return;
  }
  // The web view keeps its inner size; the window grows by the bar.
  int new_height = bar ? bar->sizeHint().height() : 0;
  resize(width(), height() - old_height + new_height);
}

void WebWindowWidget::set_inner_size(QSize inner, QSize min_inner) {
  inner_ = inner;
  min_inner_ = min_inner;
  fit_to_inner_size();
}

void WebWindowWidget::fit_to_inner_size() {
  // Let the layout size the window around a view held at the inner size, menu bar included,
  // then let the user shrink it again.
  view_->setMinimumSize(inner_);
  layout()->activate();
  adjustSize();
  view_->setMinimumSize(min_inner_);
}

void WebWindowWidget::show_window() {
  shown_ = true;
  show();
  raise();
}

void WebWindowWidget::closeEvent(QCloseEvent* event) {
  guard_main([&] {
    if (!app_->close_requested(label_)) {
      event->ignore();
      return;
    }
    event->accept();
    app_->window_closed(label_);
  });
}

QtWindow::QtWindow(std::weak_ptr<QtApp> app, std::string label)
    : app_(std::move(app)), label_(std::move(label)) {}

std::shared_ptr<Application> QtWindow::app() const { return app_.lock(); }

void QtWindow::attach(WebWindowWidget* widget) {
  widget_ = widget;
  std::weak_ptr<QtWindow> weak = self_;
  // A page load leaves much freed memory behind (the start-up page's, once the panel is there)
  // that the allocator keeps unless asked: give it back once loading has settled.
  auto* trim = new QTimer(widget);
  trim->setSingleShot(true);
  trim->setInterval(2000);
  QObject::connect(trim, &QTimer::timeout, trim, [] {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
  QObject::connect(widget->view(), &QWebEngineView::loadFinished, widget, [weak, trim](bool) {
    trim->start();
    guard_main([&] {
      if (auto self = weak.lock()) self->first_load_finished();
    });
  });
}

void QtWindow::first_load_finished() {
  if (first_load_done_) return;
  first_load_done_ = true;
  std::vector<std::string> held;
  held.swap(held_scripts_);
  for (const auto& script : held) {
    if (widget_) widget_->view()->page()->runJavaScript(qstr(script));
  }
}

Status QtWindow::on_main(std::function<void(WebWindowWidget&)> op) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  if (app->main_thread().on_main_thread()) {
    if (!widget_) return error("the window is gone");
    op(*widget_);
    return {};
  }
  bool posted = app->main_thread().post([self = self_.lock(), op = std::move(op)] {
    if (self->widget_) op(*self->widget_);
  });
  if (!posted) return error("the event loop has ended");
  return {};
}

Status QtWindow::show() {
  return on_main([self = self_.lock()](WebWindowWidget& w) {
    self->show_pending_ = false;
    w.show_window();
  });
}

Status QtWindow::hide() {
  return on_main([self = self_.lock()](WebWindowWidget& w) {
    self->show_pending_ = false;
    w.hide();
  });
}

Status QtWindow::unminimize() {
  return on_main([](WebWindowWidget& w) {
    if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
  });
}

Status QtWindow::set_focus() {
  return on_main([](WebWindowWidget& w) {
    // Focus acts only on a window that is visible and not minimised.
    if (!w.isVisible() || w.isMinimized()) return;
    w.activateWindow();
    w.view()->setFocus();
  });
}

Status QtWindow::eval(std::string script) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  // Posted also from the main thread: a web view evaluates asynchronously in any case, and a
  // script asked for before the first load has finished must wait for it.
  bool posted = app->main_thread().post([self = self_.lock(), script = std::move(script)] {
    if (!self->widget_) return;
    if (!self->first_load_done_) {
      self->held_scripts_.push_back(script);
      return;
    }
    self->widget_->view()->page()->runJavaScript(qstr(script));
  });
  if (!posted) return error("the event loop has ended");
  return {};
}

Status QtWindow::navigate(const Url& url) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  // Only an http or https address as the address parser writes it: the page below puts it into a
  // script, where anything else could run.
  std::string href = url.href();
  if (auto parsed = parse_url(href); !parsed || parsed->href() != href) {
    return error("not an http or https address as the address parser writes it: " + href);
  }
  // The toolkit's own address type re-encodes characters that addresses may hold as they are
  // (| ^ { } and a % that starts no escape) and refuses some of them in strict mode: the address
  // goes to the engine as text, through a page of the program's own that goes on to it.
  bool posted = app->main_thread().post([self = self_.lock(), href = std::move(href)] {
    if (!self->widget_) return;
    self->navigation_token_ = new_navigation_token();
    self->navigation_target_ = href;
    self->widget_->view()->setUrl(navigation_url(self->navigation_token_));
  });
  if (!posted) return error("the event loop has ended");
  return {};
}

std::optional<std::string> QtWindow::take_navigation(const QString& token) {
  if (navigation_token_.isEmpty() || token != navigation_token_) return std::nullopt;
  navigation_token_.clear();
  return std::exchange(navigation_target_, {});
}

}  // namespace bx::qt
