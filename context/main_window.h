// The one window and the tray icon by which the supervisor and the shell reach the desktop.
#pragma once

#include <memory>
#include <optional>

#include "context/identity.h"
#include "platform/app.h"

namespace bx {

struct MainWindow {
  std::shared_ptr<Window> window;
  std::shared_ptr<Webview> webview;
};

// The web view labelled "main" together with its window; none before the window exists, after it
// was destroyed, or when its window is not a web-view window. Callable on any thread.
std::optional<MainWindow> find_main_window(const ApplicationHandle& app);

}  // namespace bx
