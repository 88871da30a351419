#include "tests/gui/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/gui/devtools.h"
#include "tests/support/leftover_processes.h"

extern char** environ;

namespace bx::guitest {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// ---- processes ---------------------------------------------------------------------------------

namespace {

struct StatLine {
  ProcessRecord record;
  pid_t parent = -1;
  char state = '?';
};

std::optional<StatLine> read_stat(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may hold spaces and parentheses itself.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine line;
  line.record.pid = pid;
  line.record.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Counted from the state, the third field of the line: the parent is the fourth, the start
  // time the twenty-second.
  if (fields.size() < 20) return std::nullopt;
  line.state = fields[0][0];
  line.parent = static_cast<pid_t>(std::stol(fields[1]));
  line.record.start_time = std::stoull(fields[19]);
  return line;
}

std::vector<StatLine> all_processes() {
  std::vector<StatLine> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (auto line = read_stat(static_cast<pid_t>(pid))) out.push_back(*line);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<ProcessRecord> process_record(pid_t pid) {
  auto line = read_stat(pid);
  if (!line) return std::nullopt;
  return line->record;
}

bool is_running(const ProcessRecord& process) {
  auto now = read_stat(process.pid);
  return now && now->record.start_time == process.start_time && now->state != 'Z';
}

std::vector<ProcessRecord> descendants_of(pid_t pid) {
  std::multimap<pid_t, StatLine> by_parent;
  for (const auto& line : all_processes()) by_parent.emplace(line.parent, line);
  std::vector<ProcessRecord> out;
  std::vector<pid_t> queue = {pid};
  while (!queue.empty()) {
    pid_t parent = queue.back();
    queue.pop_back();
    auto [first, last] = by_parent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second.record);
      queue.push_back(it->second.record.pid);
    }
  }
  return out;
}

// ---- the fixture -------------------------------------------------------------------------------

void GuiTest::SetUp() {
  tmp_.emplace("bx-gui");
  root_ = tmp_->path();
  bin_ = root_ / "bin";
  home_ = root_ / "home";
  data_home_ = root_ / "data";
  config_home_ = root_ / "config";
  runtime_dir_ = root_ / "runtime";
  agent_dir_ = data_home_ / "com.brelnovax.frp";
  launch_dir_ = root_;
  for (const auto& dir : {bin_, home_, config_home_, runtime_dir_, agent_dir_}) {
    fs::create_directories(dir);
  }
  fs::permissions(runtime_dir_, fs::perms::owner_all);
  // Copies, not links: the program finds the agent next to the file it runs from.
  program_ = bin_ / "brelnovax-frp";
  fs::copy_file(BRELNOVAX_FRP_PATH, program_);
  fs::copy_file(FAKE_AGENT_PATH, bin_ / "brelnovax-agent");
  devtools_port_ = pick_loopback_port();
  ASSERT_GT(devtools_port_, 0);
}

void GuiTest::TearDown() {
  // A launch the test left running ends as the session's end ends it, with SIGTERM, which stops
  // its agent gracefully; one that does not end is killed with all it started, and fails the test.
  for (size_t i = 0; i < launches_.size(); ++i) {
    Launch& l = launches_[i];
    if (!running(l)) continue;
    auto tree = descendants_of(l.pid);
    ::kill(l.pid, SIGTERM);
    if (wait_for_exit(l, 30s)) continue;
    ADD_FAILURE() << "launch-" << i + 1 << " did not end on SIGTERM (killed now)";
    l.process.signal_group(SIGKILL);
    (void)wait_for_exit(l, 60s);
    for (const auto& p : tree) {
      if (is_running(p)) ::kill(p.pid, SIGKILL);
    }
  }
  // With the programs gone, nothing they started may live on: no agent, nor anything an agent
  // started.
  test::expect_no_process_left(marker());
  if (HasFailure()) {
    for (const auto& l : launches_) {
      std::cerr << "---- " << l.out.filename().string() << "\n" << read_file(l.out);
      auto err = split_lines(read_file(l.err));
      size_t from = err.size() > 40 ? err.size() - 40 : 0;
      std::cerr << "---- " << l.err.filename().string() << " (last lines)\n";
      for (size_t i = from; i < err.size(); ++i) std::cerr << err[i] << "\n";
    }
  }
  for (int fd : unread_pipes_) ::close(fd);
  unread_pipes_.clear();
  display_.reset();
  tmp_.reset();
}

std::string GuiTest::marker() const { return test::owner_marker(root_.string()); }

void GuiTest::start_display(bool with_tray_host) {
  display_ = xtest::VirtualDisplay::start();
  ASSERT_NE(display_, nullptr) << "Xvfb did not start";
  if (with_tray_host) {
    ASSERT_TRUE(display_->start_tray_host()) << "the tray host did not start";
  }
}

void GuiTest::write_agent_script(const std::string& script) {
  write_file(agent_dir_ / "fake-agent-script", script);
}

void GuiTest::close_agent_gate() {
  // The agent reads its whole script before it does anything; from a FIFO it waits for a writer.
  ASSERT_EQ(::mkfifo((agent_dir_ / "fake-agent-script").c_str(), 0600), 0);
}

void GuiTest::open_agent_gate(const std::string& script) {
  int fd = -1;
  // Opening without waiting fails until the agent has opened its end.
  ASSERT_TRUE(wait_until([&] {
    fd = ::open((agent_dir_ / "fake-agent-script").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  })) << "no agent is waiting for its script (it never started, or was stopped meanwhile)";
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fd);
}

std::vector<std::string> GuiTest::environment() const {
  // A session's own settings would reach the program otherwise: a Wayland display, a session bus
  // whose tray would stand in for the one on this display, scaling, the user's folders.
  auto replaced = [](const std::string& entry) {
    for (const char* prefix : {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "DBUS_SESSION_BUS_ADDRESS=",
                               "XDG_", "QT_", "QTWEBENGINE_"}) {
      if (entry.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env.emplace_back(*e);
  }
  if (display_) env.push_back("DISPLAY=" + display_->name());
  env.push_back("QT_QPA_PLATFORM=xcb");
  // The web engine refuses to run as root with its sandbox; tests may run as root.
  env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
  env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(devtools_port_));
  env.push_back("HOME=" + home_.string());
  env.push_back("XDG_DATA_HOME=" + data_home_.string());
  env.push_back("XDG_CONFIG_HOME=" + config_home_.string());
  env.push_back("XDG_CACHE_HOME=" + (home_ / ".cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_.string());
  // A bus that is not there, rather than none: without an address, a bus could be started for
  // the display and outlive the test.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-session-bus").string());
  // Passed on to the agents and whatever they start, so that the tear-down finds them all.
  env.push_back(marker());
  for (const auto& [name, value] : env_changes_) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void GuiTest::set_env(const std::string& name, std::optional<std::string> value) {
  env_changes_.emplace_back(name, std::move(value));
}

void GuiTest::use_home_without_data_home(const fs::path& home) {
  home_ = home;
  agent_dir_ = home_ / ".local" / "share" / "com.brelnovax.frp";
  fs::create_directories(agent_dir_);
  set_env("XDG_DATA_HOME", std::nullopt);
}

Launch& GuiTest::launch(const std::vector<std::string>& args) {
  Launch& l = launches_.emplace_back();
  std::string name = "launch-" + std::to_string(launches_.size());
  l.out = root_ / (name + ".out");
  l.err = root_ / (name + ".err");
  test::Command command;
  command.argv = {program_.string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // The environment carries the marker already (see environment()).
  command.env = environment();
  command.cwd = launch_dir_;
  command.out = test::Stream::to_file(l.out);
  command.err = test::Stream::to_file(l.err);
  if (unread_output_) command.out = test::Stream::pipe();
  l.process = test::start(command);
  if (!l.process.started()) {
    ADD_FAILURE() << l.process.error;
    return l;
  }
  l.pid = l.process.pid;
  if (l.process.stdout_read) unread_pipes_.push_back(l.process.stdout_read.release());
  return l;
}

bool GuiTest::running(Launch& l) {
  if (l.process.running()) return true;
  l.raw_status = l.process.raw_status();
  return false;
}

std::optional<int> GuiTest::wait_for_exit(Launch& l, std::chrono::milliseconds timeout) {
  wait_until([&] { return !running(l); }, timeout);
  return l.raw_status;
}

bool GuiTest::printed(const Launch& l, const std::string& line) const {
  auto lines = split_lines(output(l));
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::optional<ProcessRecord> GuiTest::recorded_agent(int run) const {
  for (const auto& line :
       split_lines(read_file(agent_dir_ / ("fake-agent-run-" + std::to_string(run))))) {
    if (line.rfind("pid=", 0) == 0) {
      return process_record(static_cast<pid_t>(std::stol(line.substr(4))));
    }
  }
  return std::nullopt;
}

int GuiTest::agent_starts() const {
  std::string text = read_file(agent_dir_ / "fake-agent-runs");
  return text.empty() ? 0 : std::stoi(text);
}

void GuiTest::launch_showing_panel(const std::string& script, Launch** app, XWindow* window) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script(script);
  *app = &launch();
  auto main = wait_for_main_window();
  ASSERT_TRUE(main) << "no main window";
  *window = *main;
  ASSERT_TRUE(wait_until([&] { return shows(*main, kPanelGreen); })) << "the panel is not shown";
}

// ---- windows -----------------------------------------------------------------------------------

namespace {

// Without a window manager, the program's own windows stay children of the root; its tray icon is
// the one the tray host took in.
std::optional<XWindow> find_embedded(Display* x, const std::string& title) {
  XWindow root = DefaultRootWindow(x);
  std::vector<XWindow> queue;
  for (XWindow top : xtest::children_of(x, root)) {
    for (XWindow child : xtest::children_of(x, top)) queue.push_back(child);
  }
  while (!queue.empty()) {
    XWindow w = queue.back();
    queue.pop_back();
    if (xtest::title_of(x, w) == title && xtest::is_viewable(x, w)) return w;
    for (XWindow child : xtest::children_of(x, w)) queue.push_back(child);
  }
  return std::nullopt;
}

// A menu pops up as an override-redirect window straight under the root.
std::optional<XWindow> find_popup(Display* x, const std::string& title) {
  for (XWindow w : xtest::children_of(x, DefaultRootWindow(x))) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, w, &a)) continue;
    if (a.override_redirect && a.map_state == IsViewable && xtest::title_of(x, w) == title)
      return w;
  }
  return std::nullopt;
}

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Box> box_of(Display* x, XWindow w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(x, w, &a)) return std::nullopt;
  Box box{0, 0, a.width, a.height};
  XWindow child;
  if (!XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &box.x, &box.y, &child)) {
    return std::nullopt;
  }
  return box;
}

// The vertical centres of the menu's lines of text, top to bottom: found from the dark pixels
// of the text, so that no guess about the style's item heights is needed.
std::vector<int> text_line_centres(Display* x, XWindow menu) {
  auto box = box_of(x, menu);
  if (!box || box->width < 16 || box->height < 8) return {};
  XImage* image = XGetImage(x, menu, 0, 0, box->width, box->height, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  auto row_is_dark = [&](int py) {
    // The frame runs along every row, so the columns next to it are left out.
    for (int px = 4; px < box->width - 4; ++px) {
      unsigned long p = XGetPixel(image, px, py);
      int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff),
          b = static_cast<int>(p & 0xff);
      if (std::max({r, g, b}) < 0x80) return true;
    }
    return false;
  };
  std::vector<int> centres;
  int band_start = -1;
  for (int py = 2; py <= box->height - 2; ++py) {
    bool dark = py < box->height - 2 && row_is_dark(py);
    if (dark && band_start < 0) band_start = py;
    if (!dark && band_start >= 0) {
      centres.push_back((band_start + py - 1) / 2);
      band_start = -1;
    }
  }
  XDestroyImage(image);
  return centres;
}

}  // namespace

std::optional<XWindow> GuiTest::wait_for_main_window() {
  std::optional<XWindow> found;
  wait_until([&] {
    found = xtest::find_window(x(), kTitle);
    auto size = found ? xtest::window_size(x(), *found) : std::nullopt;
    return size && size->first >= 720;
  });
  return found;
}

bool GuiTest::shows(XWindow window, uint32_t rgb, double share, int tolerance) {
  auto size = xtest::window_size(x(), window);
  if (!size) return false;
  return xtest::count_pixels(x(), window, rgb, tolerance) >= share * size->first * size->second;
}

void GuiTest::watch_maps() {
  // Without a window manager, the program's windows are children of the root.
  XSelectInput(x(), DefaultRootWindow(x()), SubstructureNotifyMask);
  XSync(x(), False);
}

int GuiTest::times_mapped(XWindow window) {
  XSync(x(), False);
  while (XPending(x()) > 0) {
    XEvent event;
    XNextEvent(x(), &event);
    if (event.type == MapNotify) mapped_.push_back(event.xmap.window);
  }
  return static_cast<int>(std::count(mapped_.begin(), mapped_.end(), window));
}

std::optional<XWindow> GuiTest::wait_for_tray_icon() {
  std::optional<XWindow> icon;
  wait_until([&] { return (icon = find_embedded(x(), kTitle)).has_value(); });
  return icon;
}

void GuiTest::run_xdotool(const std::vector<std::string>& args) {
  test::Command command;
  command.argv = {"xdotool"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = {"DISPLAY=" + display_->name()};
  if (const char* path = std::getenv("PATH")) command.env->push_back(std::string("PATH=") + path);
  command.err = test::Stream::like_output();
  test::RunResult run = test::run(command);
  ASSERT_TRUE(run.raw_status) << "xdotool did not end";
  ASSERT_EQ(describe_status(*run.raw_status), "exit 0") << "xdotool failed: " << run.output;
}

void GuiTest::click_at(int root_x, int root_y, int button) {
  run_xdotool({"mousemove", "--sync", std::to_string(root_x), std::to_string(root_y), "click",
               std::to_string(button)});
}

void GuiTest::press_on(XWindow window, int button) {
  auto box = box_of(x(), window);
  ASSERT_TRUE(box.has_value()) << "the window is gone";
  run_xdotool({"mousemove", "--sync", std::to_string(box->x + box->width / 2),
               std::to_string(box->y + box->height / 2), "mousedown", std::to_string(button)});
}

void GuiTest::release(int button) { run_xdotool({"mouseup", std::to_string(button)}); }

void GuiTest::click_window(XWindow window, int button) {
  auto box = box_of(x(), window);
  ASSERT_TRUE(box.has_value()) << "the window is gone";
  click_at(box->x + box->width / 2, box->y + box->height / 2, button);
}

void GuiTest::choose_tray_menu_entry(int index) {
  auto icon = wait_for_tray_icon();
  ASSERT_TRUE(icon) << "no tray icon";
  ASSERT_NO_FATAL_FAILURE(click_window(*icon, 3));
  std::optional<XWindow> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = find_popup(x(), kTitle)).has_value(); }))
      << "the tray menu did not open";
  // The pointer leaves the menu for the bottom left corner, where no window is, so that no entry
  // is highlighted while the lines are looked for.
  int bottom = DisplayHeight(x(), DefaultScreen(x())) - 1;
  ASSERT_NO_FATAL_FAILURE(run_xdotool({"mousemove", "--sync", "0", std::to_string(bottom)}));
  std::vector<int> lines;
  // Four entries (the separator holds no text); wait for the menu to be painted.
  ASSERT_TRUE(wait_until([&] {
    lines = text_line_centres(x(), *menu);
    return lines.size() == 4;
  })) << "the tray menu shows "
      << lines.size() << " lines of text";
  auto box = box_of(x(), *menu);
  ASSERT_TRUE(box.has_value());
  ASSERT_NO_FATAL_FAILURE(click_at(box->x + box->width / 2, box->y + lines[index], 1));
  EXPECT_TRUE(wait_until([&] { return !find_popup(x(), kTitle); })) << "the menu stayed open";
}

std::optional<std::string> GuiTest::page_url() const {
  auto page = devtools_page(devtools_port_);
  if (!page) return std::nullopt;
  return page->url;
}

std::optional<std::string> GuiTest::evaluate_text(const std::string& expression) const {
  auto value = devtools_evaluate(devtools_port_, expression);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace bx::guitest
