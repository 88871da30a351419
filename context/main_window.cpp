/*
 * Looks up the main window through its web view, giving nothing when either one is missing or the
 * window is not a web-view window.
 */
#include "context/main_window.h"

namespace bx {

std::optional<MainWindow> find_main_window(const ApplicationHandle& app) {
  std::shared_ptr<Webview> webview = app->get_webview(MAIN_WINDOW_LABEL);
  if (!webview) return std::nullopt;
  std::shared_ptr<Window> window = webview->window();
  if (!window || !window->is_webview_window()) return std::nullopt;
  return MainWindow{std::move(window), std::move(webview)};
}

}  // namespace bx
