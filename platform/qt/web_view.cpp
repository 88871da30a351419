#include "platform/qt/web_view.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QWebEnginePage>
#include <algorithm>
#include <vector>

#include "platform/qt/main_thread.h"

namespace bx::qt {
namespace {

// The actions of the engine's context menu that do what they say in a window of this program.
constexpr QWebEnginePage::WebAction kWorkingActions[] = {
    QWebEnginePage::Back,
    QWebEnginePage::Forward,
    QWebEnginePage::Reload,
    QWebEnginePage::Undo,
    QWebEnginePage::Redo,
    QWebEnginePage::Cut,
    QWebEnginePage::Copy,
    QWebEnginePage::Paste,
    QWebEnginePage::PasteAndMatchStyle,
    QWebEnginePage::SelectAll,
    QWebEnginePage::CopyLinkToClipboard,
    QWebEnginePage::CopyImageToClipboard,
};

// Takes every other action out of the menu, and the separators left with nothing to separate.
void keep_working_actions(QMenu& menu, QWebEnginePage& page) {
  std::vector<QAction*> working;
  for (auto action : kWorkingActions) working.push_back(page.action(action));
  bool after_item = false;
  QAction* pending_separator = nullptr;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      if (!after_item || pending_separator != nullptr) {
        menu.removeAction(action);
      } else {
        pending_separator = action;
      }
      continue;
    }
    if (std::find(working.begin(), working.end(), action) == working.end()) {
      menu.removeAction(action);
      continue;
    }
    after_item = true;
    pending_separator = nullptr;
  }
  if (pending_separator != nullptr) menu.removeAction(pending_separator);
}

}  // namespace

void WebView::contextMenuEvent(QContextMenuEvent* event) {
  guard_main([&] {
    QMenu* menu = createStandardContextMenu();
    keep_working_actions(*menu, *page());
    if (menu->actions().isEmpty()) {
      delete menu;
      return;
    }
    menu->popup(event->globalPos());
  });
}

}  // namespace bx::qt
