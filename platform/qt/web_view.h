// The web view of the program's windows. Internal to the desktop backend.
#pragma once

#include <QContextMenuEvent>
#include <QWebEngineView>

namespace bx::qt {

// The web view of a window. Its context menu offers only what works in this window: back,
// forward, reload, editing and copying (a link's address, an image); nothing that would save,
// download, show the source or open another window, none of which this window can do.
class WebView final : public QWebEngineView {
 public:
  using QWebEngineView::QWebEngineView;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace bx::qt
