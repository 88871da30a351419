// The tray icons, and the left button's press and release on them. Internal to the desktop
// backend.
#pragma once

#include <QEvent>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace bx::qt {

class QtApp;

class QtTray final : public TrayIcon {
 public:
  // An icon with the options' picture, tooltip and menu, owned by owner, that reports its clicks
  // to the options' handler; not shown yet.
  static Result<std::shared_ptr<QtTray>> build(std::weak_ptr<QtApp> app, TrayIconOptions options,
                                               QObject* owner);

  QtTray(std::weak_ptr<QtApp> app, TrayIconOptions options, QSystemTrayIcon* icon);
  const std::string& id() const override { return options_.id; }
  std::shared_ptr<Application> app() const override;
  Status set_tooltip(const std::string& text) override;
  Status set_icon(const Image& image) override;
  Status hide() override;
  bool is_shown() override;

  // Main thread: shows the icon for the first time.
  void dock();

 private:
  friend class QtApp;
  // Runs op with the icon on the main thread and waits for it; an error once the application or
  // the icon is gone.
  Status on_icon(const std::function<Status(QSystemTrayIcon&)>& op);
  // Main thread: what the toolkit reports of the icon.
  void activated(QSystemTrayIcon::ActivationReason reason);
  // A click reported whole when state is empty, else its press or its release.
  void report(TrayEventKind kind, MouseButton button,
              std::optional<MouseButtonState> state = std::nullopt);
  void left_button(MouseButtonState state);
  // Main thread: the icon built from the picture, the same one each time the picture comes again.
  Result<QIcon> icon_for(const Image& image);
  std::weak_ptr<QtApp> app_;
  TrayIconOptions options_;
  QPointer<QSystemTrayIcon> icon_;
  // Main thread: the icons of the last few pictures set, newest last. A new icon for each change
  // would be a new picture to the toolkit each time, and it keeps some of every one it was given.
  struct Picture {
    Image image;
    QIcon icon;
  };
  std::vector<Picture> pictures_;
};

// The toolkit reports a left click on an icon embedded in a tray host as soon as the button goes
// down. The icon's own window gets the mouse events, though: the press and the release are told
// apart here, and the press is kept from the toolkit so that it reports no click of its own.
class TrayClickFilter final : public QObject {
 public:
  TrayClickFilter(QtApp* app, QObject* parent) : QObject(parent), app_(app) {}

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QtApp* app_;
};

}  // namespace bx::qt
