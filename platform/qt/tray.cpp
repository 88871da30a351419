#include "platform/qt/tray.h"

#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <algorithm>
#include <functional>

#include "platform/posix/console.h"
#include "platform/qt/icon.h"
#include "platform/qt/main_thread.h"
#include "platform/qt/menus.h"
#include "platform/qt/qt_app.h"
#include "platform/qt/strings.h"

namespace bx::qt {

Result<std::shared_ptr<QtTray>> QtTray::build(std::weak_ptr<QtApp> app, TrayIconOptions options,
                                              QObject* owner) {
  auto menu = std::dynamic_pointer_cast<QtMenu>(options.menu);
  if (options.menu && !menu) return error("a menu of another platform");
  std::optional<QIcon> picture;
  if (options.icon) {
    auto icon = icon_from_rgba(options.icon->rgba, options.icon->width, options.icon->height,
                               options.icon_is_template);
    if (!icon) return icon.error();
    picture = *icon;
  }
  auto* icon = new QSystemTrayIcon(owner);
  if (picture) icon->setIcon(*picture);
  if (options.tooltip) icon->setToolTip(qstr(*options.tooltip));
  if (menu) icon->setContextMenu(menu->menu());
  auto tray = std::make_shared<QtTray>(std::move(app), std::move(options), icon);
  std::weak_ptr<QtTray> weak = tray;
  QObject::connect(icon, &QSystemTrayIcon::activated, icon,
                   [weak](QSystemTrayIcon::ActivationReason reason) {
                     guard_main([&] {
                       if (auto t = weak.lock()) t->activated(reason);
                     });
                   });
  return tray;
}

QtTray::QtTray(std::weak_ptr<QtApp> app, TrayIconOptions options, QSystemTrayIcon* icon)
    : app_(std::move(app)), options_(std::move(options)), icon_(icon) {}

std::shared_ptr<Application> QtTray::app() const { return app_.lock(); }

void QtTray::dock() {
  // Shown even where no tray host runs yet: the toolkit docks the icon as soon as one appears.
  icon_->show();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    console::print_line("[desktop] 系统托盘尚未就绪，托盘出现后将显示图标");
  }
}

void QtTray::activated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      // Reached only where the icon's own mouse events are not seen (a status notifier host
      // activates the icon with no press or release of its own).
      if (options_.menu_on_left_click && icon_ && icon_->contextMenu()) {
        icon_->contextMenu()->popup(QCursor::pos());
      }
      report(TrayEventKind::kClick, MouseButton::kLeft);
      break;
    case QSystemTrayIcon::Context:
      report(TrayEventKind::kClick, MouseButton::kRight);
      break;
    case QSystemTrayIcon::MiddleClick:
      report(TrayEventKind::kClick, MouseButton::kMiddle);
      break;
    case QSystemTrayIcon::DoubleClick:
      report(TrayEventKind::kDoubleClick, MouseButton::kLeft);
      break;
    default:
      break;
  }
}

Status QtTray::on_icon(const std::function<Status(QSystemTrayIcon&)>& op) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  return app->main_thread().run_and_wait([&]() -> Status {
    if (!icon_) return error("the tray icon is gone");
    return op(*icon_);
  });
}

Status QtTray::set_tooltip(const std::string& text) {
  return on_icon([&](QSystemTrayIcon& icon) -> Status {
    icon.setToolTip(qstr(text));
    return {};
  });
}

Status QtTray::set_icon(const Image& image) {
  return on_icon([&](QSystemTrayIcon& icon) -> Status {
    auto picture = icon_for(image);
    if (!picture) return picture.error();
    icon.setIcon(*picture);
    return {};
  });
}

Result<QIcon> QtTray::icon_for(const Image& image) {
  auto same = [&](const Picture& p) {
    return p.image.width == image.width && p.image.height == image.height &&
           p.image.rgba == image.rgba;
  };
  if (auto it = std::find_if(pictures_.begin(), pictures_.end(), same); it != pictures_.end()) {
    std::rotate(it, it + 1, pictures_.end());
    return pictures_.back().icon;
  }
  // A picture set after the start is drawn in its own colours.
  auto icon = icon_from_rgba(image.rgba, image.width, image.height, false);
  if (!icon) return icon.error();
  // The program changes between two pictures; a few more are kept for any other caller.
  constexpr size_t kKept = 4;
  if (pictures_.size() == kKept) pictures_.erase(pictures_.begin());
  pictures_.push_back({image, *icon});
  return *icon;
}

Status QtTray::hide() {
  return on_icon([](QSystemTrayIcon& icon) -> Status {
    icon.hide();
    return {};
  });
}

bool QtTray::is_shown() {
  auto app = app_.lock();
  if (!app) return false;
  bool shown = false;
  (void)app->main_thread().run_and_wait([&]() -> Status {
    shown = icon_ && icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
    return {};
  });
  return shown;
}

void QtTray::report(TrayEventKind kind, MouseButton button, std::optional<MouseButtonState> state) {
  if (!options_.on_event) return;
  TrayEvent event;
  event.kind = kind;
  event.button = button;
  event.id = options_.id;
  if (kind != TrayEventKind::kClick || state) {
    if (state) event.state = *state;
    options_.on_event(*this, event);
    return;
  }
  // The toolkit reports this click whole; handlers hear of its press and its release.
  event.state = MouseButtonState::kDown;
  options_.on_event(*this, event);
  event.state = MouseButtonState::kUp;
  options_.on_event(*this, event);
}

void QtTray::left_button(MouseButtonState state) {
  if (state == MouseButtonState::kDown && options_.menu_on_left_click && icon_ &&
      icon_->contextMenu()) {
    icon_->contextMenu()->popup(QCursor::pos());
  }
  report(TrayEventKind::kClick, MouseButton::kLeft, state);
}

bool TrayClickFilter::eventFilter(QObject* watched, QEvent* event) {
  QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseButtonDblClick) {
    return false;
  }
  // The toolkit's window for an embedded tray icon; it is made again whenever a tray host
  // comes or goes.
  if (!watched->isWidgetType() ||
      qstrcmp(watched->metaObject()->className(), "QSystemTrayIconSys") != 0) {
    return false;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  bool handled = false;
  guard_main([&] {
    handled = app_->tray_left_button(
        mouse->globalPosition().toPoint(),
        type == QEvent::MouseButtonRelease ? MouseButtonState::kUp : MouseButtonState::kDown);
  });
  // The second press of a double click goes on to the toolkit, which reports the double click.
  return handled && type != QEvent::MouseButtonDblClick;
}

}  // namespace bx::qt
