// The menus of the tray icon and of the windows, and their items. Internal to the desktop backend.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace bx::qt {

class QtApp;

// An item of a menu: its action, shared by every menu it is in, tells the application of each
// click.
class QtMenuItem final : public CheckMenuItem {
 public:
  // An item with the options' text, state and shortcut, its action owned by owner; with a mark
  // when checked is given, set or not as it says.
  static std::shared_ptr<QtMenuItem> make(std::weak_ptr<QtApp> app, QObject* owner,
                                          const MenuItemOptions& options,
                                          std::optional<bool> checked = std::nullopt);
  static std::shared_ptr<QtMenuItem> make_separator(std::weak_ptr<QtApp> app, QObject* owner);

  QtMenuItem(std::weak_ptr<QtApp> app, std::string id, QAction* action)
      : app_(std::move(app)), id_(std::move(id)), action_(action) {}
  const std::string& id() const override { return id_; }
  Status set_checked(bool checked) override;
  QAction* action() const { return action_; }

 private:
  std::weak_ptr<QtApp> app_;
  std::string id_;
  QPointer<QAction> action_;
};

class QtMenu final : public Menu {
 public:
  // A menu of the items, all of them this platform's.
  static Result<std::shared_ptr<QtMenu>> make(const std::vector<std::shared_ptr<MenuItem>>& items);

  explicit QtMenu(QMenu* menu) : menu_(menu) {}
  ~QtMenu() override;
  QMenu* menu() const { return menu_; }

 private:
  QPointer<QMenu> menu_;
};

}  // namespace bx::qt
