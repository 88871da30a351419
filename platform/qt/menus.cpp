/*
 * Builds menu items on QActions and menus on QMenus. Each item wraps one action owned by the given
 * QObject. The action's triggered signal passes the item's id to QtApp::menu_clicked while the
 * application still exists. QtMenu::make gathers the items' actions into a new QMenu. set_checked
 * runs on the main thread through the application's queue, and reports an error once the
 * application or the action is gone.
 */
#include "platform/qt/menus.h"

#include <QKeySequence>
#include <QString>

#include "platform/qt/main_thread.h"
#include "platform/qt/qt_app.h"
#include "platform/qt/strings.h"

namespace bx::qt {

std::shared_ptr<QtMenuItem> QtMenuItem::make(std::weak_ptr<QtApp> app, QObject* owner,
                                             const MenuItemOptions& options,
                                             std::optional<bool> checked) {
  auto* action = new QAction(qstr(options.text), owner);
  action->setEnabled(options.enabled);
  if (options.accelerator) {
    QString keys = qstr(*options.accelerator);
    // Both spellings of the cross-platform modifier become Ctrl, so "CmdOrCtrl+Q" is read as
    // "Ctrl+Q".
    keys.replace(QLatin1String("CommandOrControl"), QLatin1String("Ctrl"));
    keys.replace(QLatin1String("CmdOrCtrl"), QLatin1String("Ctrl"));
    action->setShortcut(QKeySequence(keys));
  }
  if (checked) {
    // The mark flips as the item is clicked, before the handler hears of it.
    action->setCheckable(true);
    action->setChecked(*checked);
  }
  // The lambda holds only a weak pointer, so clicks after the application is gone are dropped.
  // With the action as context, the connection ends when the action is deleted.
  QObject::connect(action, &QAction::triggered, action, [app, id = options.id] {
    guard_main([&] {
      if (auto a = app.lock()) a->menu_clicked(id);
    });
  });
  return std::make_shared<QtMenuItem>(std::move(app), options.id, action);
}

std::shared_ptr<QtMenuItem> QtMenuItem::make_separator(std::weak_ptr<QtApp> app, QObject* owner) {
  auto* action = new QAction(owner);
  action->setSeparator(true);
  // Separators carry an empty id.
  return std::make_shared<QtMenuItem>(std::move(app), "", action);
}

Status QtMenuItem::set_checked(bool checked) {
  auto app = app_.lock();
  if (!app) return error("the application is gone");
  // The QPointer is read on the main thread, where the action lives; it is null once the action
  // has been deleted.
  return app->main_thread().run_and_wait([&]() -> Status {
    if (!action_) return error("the menu item is gone");
    action_->setChecked(checked);
    return {};
  });
}

Result<std::shared_ptr<QtMenu>> QtMenu::make(const std::vector<std::shared_ptr<MenuItem>>& items) {
  auto* menu = new QMenu();
  for (const auto& item : items) {
    auto* own = dynamic_cast<QtMenuItem*>(item.get());
    if (own == nullptr || own->action() == nullptr) {
      // Only the partly built menu is deleted: addAction does not take the actions, so they stay
      // with their owner.
      delete menu;
      return error("a menu item of another platform");
    }
    menu->addAction(own->action());
  }
  return std::make_shared<QtMenu>(menu);
}

QtMenu::~QtMenu() {
  // Posted to the menu's own thread, so the last handle may go anywhere.
  if (menu_) menu_->deleteLater();
}

}  // namespace bx::qt
