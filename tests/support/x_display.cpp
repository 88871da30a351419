/*
 * Runs a private X server for tests and looks at what it shows. VirtualDisplay::start spawns Xvfb
 * with a pipe as its descriptor 3, reads back the display number and opens an Xlib connection.
 * start_tray_host adds a tray host on that display and waits until the tray selection has an
 * owner. The destructor stops the tray host, closes the connection and stops the server, in that
 * order. The free functions walk the window tree and read titles, sizes and pixels.
 */
#include "tests/support/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace bx::xtest {
namespace {

// Started with no output of its own: what Xvfb and the tray host print would only clutter the
// tests' logs.
test::Child spawn(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = {},
                  std::vector<int> extra_fds = {}) {
  test::Command command;
  command.argv = std::move(argv);
  command.env = std::move(env);
  command.extra_fds = std::move(extra_fds);
  return test::start(command);
}

void stop(test::Child& process) {
  // Two seconds after SIGTERM the group gets SIGKILL; the reset then makes started() false, so a
  // second call does nothing.
  if (process.started()) (void)process.stop(std::chrono::seconds(2));
  process = test::Child();
}

// Errors about windows that vanish between two calls are expected here, not fatal.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

void walk(Display* x, XWindow w, const std::function<bool(XWindow)>& visit) {
  // Depth-first, each window before its children; a visit returning false skips that window's
  // subtree.
  if (!visit(w)) return;
  for (XWindow c : children_of(x, w)) walk(x, c, visit);
}

}  // namespace

std::string title_of(Display* x, XWindow w) {
  Atom net_wm_name = XInternAtom(x, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  // 1024 counts 32-bit units, so up to 4096 bytes are read; with format 8, count is bytes. An
  // absent property gives Success with no data and falls through to WM_NAME.
  if (XGetWindowProperty(x, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(x, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

std::vector<XWindow> children_of(Display* x, XWindow window) {
  XWindow root, parent;
  XWindow* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(x, window, &root, &parent, &children, &n)) return {};
  std::vector<XWindow> list(children, children + n);
  if (children != nullptr) XFree(children);
  return list;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  auto display = std::unique_ptr<VirtualDisplay>(new VirtualDisplay());
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The child's descriptor 3 is the pipe's write end.
  display->server_ =
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {},
            {fds[1]});
  ::close(fds[1]);
  // The write end was closed first, so the read below sees the end of data if Xvfb exits without
  // writing.
  if (!display->server_.started()) {
    ::close(fds[0]);
    return nullptr;
  }
  // Xvfb writes the number it took once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in 200 ms slices for up to 20 s; a read follows only when poll reports data.
    int ready = ::poll(&p, 1, 200);
    if (ready <= 0) continue;  // nothing yet, or interrupted
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  // Returning nullptr destroys display, and its destructor stops the server.
  if (number.empty()) return nullptr;
  display->name_ = ":" + number;
  XSetErrorHandler(ignore_errors);
  display->x_ = XOpenDisplay(display->name_.c_str());
  if (display->x_ == nullptr) return nullptr;
  return display;
}

VirtualDisplay::~VirtualDisplay() {
  stop(tray_host_);
  if (x_ != nullptr) XCloseDisplay(x_);
  stop(server_);
}

void VirtualDisplay::kill_server() {
  // No grace here: the connection closes first, then the server's group gets SIGKILL; the tray
  // host, now without a server, is stopped after.
  if (x_ != nullptr) XCloseDisplay(x_);
  x_ = nullptr;
  if (server_.started()) {
    server_.signal_group(SIGKILL);
    (void)server_.wait(std::chrono::seconds(60));
    server_ = test::Child();
  }
  stop(tray_host_);
}

void VirtualDisplay::freeze_server() {
  if (x_ != nullptr) XCloseDisplay(x_);
  x_ = nullptr;
  // The server stays started; the destructor's stop still ends it, since SIGTERM waits while it is
  // stopped but SIGKILL does not.
  if (server_.started()) ::kill(server_.pid, SIGSTOP);
}

bool VirtualDisplay::start_tray_host() {
  std::vector<std::string> env;
  // The tray host gets this process's environment with DISPLAY replaced by this server's name.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + name_);
  tray_host_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                      "--width", "120", "--height", "32", "--SetDockType", "false"},
                     std::move(env));
  if (!tray_host_.started()) return false;
  // The tray host counts as ready once some client owns the tray selection of screen 0, polled
  // every 20 ms for up to 20 s.
  Atom selection = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (XGetSelectionOwner(x_, selection) != None) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<XWindow> find_window(Display* x, const std::string& title) {
  std::optional<XWindow> found;
  long found_area = -1;
  // Visits every window and keeps the largest one with exactly that title: a 0 by 0 frame and a
  // 200 by 100 window give the latter; on equal areas the first found stays.
  walk(x, DefaultRootWindow(x), [&](XWindow w) {
    if (title_of(x, w) != title) return true;
    auto size = window_size(x, w);
    long area = size ? long(size->first) * size->second : 0;
    if (area > found_area) {
      found = w;
      found_area = area;
    }
    return true;
  });
  return found;
}

bool is_viewable(Display* x, XWindow window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

std::optional<std::pair<int, int>> window_size(Display* x, XWindow window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return std::nullopt;
  return std::make_pair(attributes.width, attributes.height);
}

namespace {

// The window's pixels as the screen shows them: read from the root, so that children drawn by
// other clients (embedded icons) count too.
XImage* grab(Display* x, XWindow window, int px, int py, unsigned w, unsigned h) {
  if (!is_viewable(x, window)) return nullptr;
  int rx = 0, ry = 0;
  XWindow child;
  // Root coordinates of the window's point px, py, where XGetImage reads; the caller frees the
  // image with XDestroyImage.
  if (!XTranslateCoordinates(x, window, DefaultRootWindow(x), px, py, &rx, &ry, &child)) {
    return nullptr;
  }
  return XGetImage(x, DefaultRootWindow(x), rx, ry, w, h, AllPlanes, ZPixmap);
}

uint32_t rgb_at(XImage* image, int px, int py) {
  unsigned long p = XGetPixel(image, px, py);
  // With masks 0xff0000, 0xff00 and 0xff the result is the pixel as 0xRRGGBB.
  return static_cast<uint32_t>(((p & image->red_mask) >> 16) << 16 |
                               ((p & image->green_mask) >> 8) << 8 | (p & image->blue_mask));
}

}  // namespace

std::optional<uint32_t> pixel(Display* x, XWindow window, int px, int py) {
  XImage* image = grab(x, window, px, py, 1, 1);
  if (image == nullptr) return std::nullopt;
  uint32_t rgb = rgb_at(image, 0, 0);
  XDestroyImage(image);
  return rgb;
}

std::vector<uint32_t> pixels(Display* x, XWindow window) {
  auto size = window_size(x, window);
  if (!size) return {};
  XImage* image = grab(x, window, 0, 0, size->first, size->second);
  if (image == nullptr) return {};
  std::vector<uint32_t> out;
  // Row by row: the pixel at xx, yy lands at yy * width + xx.
  out.reserve(size_t(size->first) * size_t(size->second));
  for (int yy = 0; yy < size->second; ++yy) {
    for (int xx = 0; xx < size->first; ++xx) out.push_back(rgb_at(image, xx, yy));
  }
  XDestroyImage(image);
  return out;
}

long count_pixels(Display* x, XWindow window, uint32_t rgb, int tolerance) {
  auto size = window_size(x, window);
  if (!size) return 0;
  XImage* image = grab(x, window, 0, 0, size->first, size->second);
  if (image == nullptr) return 0;
  long n = 0;
  // Compares one 8-bit channel; with tolerance 10 and target 0x808080, 0x8a7680 counts, each
  // channel being within 10.
  auto near = [&](uint32_t a, uint32_t b, int shift) {
    return std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) <= tolerance;
  };
  for (int yy = 0; yy < size->second; ++yy) {
    for (int xx = 0; xx < size->first; ++xx) {
      uint32_t c = rgb_at(image, xx, yy);
      if (near(c, rgb, 16) && near(c, rgb, 8) && near(c, rgb, 0)) ++n;
    }
  }
  XDestroyImage(image);
  return n;
}

// Sends WM_DELETE_WINDOW the way a window manager asks a client to close; true means only that the
// event was sent, not that the window closed.
bool request_close(Display* x, XWindow window) {
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(x, window, False, NoEventMask, &event) != 0;
  XFlush(x);
  return sent;
}

}  // namespace bx::xtest
