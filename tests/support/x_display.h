// A private X display for tests and benchmarks of the desktop program: a virtual screen, an
// optional tray host, and the few looks at windows that the checks need (found by title, mapped
// or not, pixel colours) plus the window manager's polite close request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

typedef struct _XDisplay Display;

namespace bx::xtest {

using XWindow = unsigned long;

class VirtualDisplay {
 public:
  // Starts Xvfb on a display number it picks itself; nothing when it cannot be started.
  static std::unique_ptr<VirtualDisplay> start(int width = 1280, int height = 1024);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", for DISPLAY.
  const std::string& name() const { return name_; }
  // This process's own connection to the display.
  Display* x() const { return x_; }

  // Starts a tray host (trayer) at the top right corner and waits until it owns the system
  // tray selection. False when it does not come up.
  bool start_tray_host();

  // Kills the X server outright, as a crash would; the tray host goes with it. This process's
  // own connection is closed first, and x() is null from then on.
  void kill_server();
  // Stops the X server where it is, as a server that no longer answers: a client that waits for
  // an answer waits until the server is killed. This process's own connection is closed first,
  // and x() is null from then on.
  void freeze_server();

 private:
  VirtualDisplay() = default;
  test::Child server_;
  test::Child tray_host_;
  std::string name_;
  Display* x_ = nullptr;
};

// The window's title (_NET_WM_NAME, else WM_NAME); empty when it has none or is gone.
std::string title_of(Display* x, XWindow window);
// The window's children, bottom to top; none when it is gone.
std::vector<XWindow> children_of(Display* x, XWindow window);
// The largest window (top-level or deeper) whose title is exactly title: a program's tray icon
// may carry the title of its main window.
std::optional<XWindow> find_window(Display* x, const std::string& title);
// Whether the window and all its parents are mapped.
bool is_viewable(Display* x, XWindow window);
// The window's size, or nothing when it is gone.
std::optional<std::pair<int, int>> window_size(Display* x, XWindow window);
// The colour 0xRRGGBB at (px, py) inside the window as the screen shows it; nothing when the
// window is gone or not viewable.
std::optional<uint32_t> pixel(Display* x, XWindow window, int px, int py);
// All the window's pixels as 0xRRGGBB, row by row from the top; none when the window is gone or
// not viewable.
std::vector<uint32_t> pixels(Display* x, XWindow window);
// How many pixels of the window are within tolerance (per channel) of colour 0xRRGGBB.
long count_pixels(Display* x, XWindow window, uint32_t rgb, int tolerance = 8);
// Asks the window's owner to close it (WM_DELETE_WINDOW), as a window manager does when the
// user clicks the close button.
bool request_close(Display* x, XWindow window);

}  // namespace bx::xtest
