// The desktop program run for real on a private X display: fresh folders for each test, copies of
// the program and of the stand-in agent side by side, launches with their output in files, looks
// at the windows, the tray and the page, and a tear-down that leaves no process behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/x_display.h"

namespace bx::guitest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xtest::XWindow;

inline constexpr char kTitle[] = "Brelnovax FRP";
inline constexpr uint32_t kStartupBackground = 0xf5f6f8;
inline constexpr uint32_t kPanelGreen = 0x00c853;
inline constexpr uint32_t kErrorRed = 0xdc2626;
inline constexpr char kPanelScript[] = "serve #00c853 panel\n";

// Polls until condition holds; false once timeout has passed without it. The limits are far
// above what the program needs on an idle machine, so that a loaded one does not fail a test.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s);

using test::describe_status;
using test::read_file;
using test::split_lines;
using test::write_file;

// A process as /proc shows it; the start time tells it apart from a later one with its number.
struct ProcessRecord {
  pid_t pid = -1;
  unsigned long long start_time = 0;
  std::string name;
};
std::optional<ProcessRecord> process_record(pid_t pid);
// Still the same process, and not a zombie that nobody has reaped yet.
bool is_running(const ProcessRecord& process);
std::vector<ProcessRecord> descendants_of(pid_t pid);

struct Launch {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
  std::optional<int> raw_status;
  test::Child process;
};

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A private display, with a tray host or without one.
  void start_display(bool with_tray_host = true);
  Display* x() const { return display_->x(); }

  // The agent's script for every start, in its working directory.
  void write_agent_script(const std::string& script);
  // Makes the agent wait at its start until open_agent_gate hands it the script, so that a test
  // can look at the start-up page for as long as it needs.
  void close_agent_gate();
  void open_agent_gate(const std::string& script);
  void remove_agent() { fs::remove(bin_ / "brelnovax-agent"); }

  // An environment variable for later launches: set to value, or left out when there is none.
  void set_env(const std::string& name, std::optional<std::string> value);
  // The home folder for later launches, with no XDG_DATA_HOME: the program's data folder (and so
  // the agent's working directory) is the one under home.
  void use_home_without_data_home(const fs::path& home);

  Launch& launch(const std::vector<std::string>& args = {});
  // Later launches write their standard output into a pipe that nobody reads.
  void send_output_to_unread_pipe() { unread_output_ = true; }
  // The read end of that pipe for the latest launch, for a test that reads it after all.
  int unread_output() const { return unread_pipes_.back(); }
  // What the launches get as their environment.
  std::vector<std::string> environment() const;
  // The entry in that environment that marks every process that came of this test.
  std::string marker() const;
  // Whether it still runs; reaps it once it has ended.
  bool running(Launch& launch);
  // Its raw wait status once it has ended; nothing when it is still running after timeout.
  std::optional<int> wait_for_exit(Launch& launch, std::chrono::milliseconds timeout = 60s);
  std::string output(const Launch& launch) const { return read_file(launch.out); }
  std::string errors(const Launch& launch) const { return read_file(launch.err); }
  bool printed(const Launch& launch, const std::string& line) const;

  // The pid the agent of the n-th start wrote with "record".
  std::optional<ProcessRecord> recorded_agent(int run = 1) const;
  int agent_starts() const;

  // The program's main window once it exists in its full size.
  std::optional<XWindow> wait_for_main_window();
  // On a display with a tray host: the program started with the agent's script (one that serves
  // the panel), and its main window once that shows the panel.
  void launch_showing_panel(const std::string& script, Launch** app, XWindow* window);
  // Whether at least share of the window shows colour. Flat page backgrounds come out exact, and
  // a tight tolerance keeps the toolkit's own greys and the engine's white from passing for them.
  bool shows(XWindow window, uint32_t rgb, double share = 0.8, int tolerance = 2);
  bool viewable(XWindow window) { return xtest::is_viewable(x(), window); }

  // Records which windows get mapped from now on, and how often the window was mapped since.
  void watch_maps();
  int times_mapped(XWindow window);

  // The program's icon embedded in the tray host.
  std::optional<XWindow> wait_for_tray_icon();
  void click_window(XWindow window, int button);
  void click_at(int root_x, int root_y, int button);
  // The two halves of a click: the button pressed in the middle of the window, then released.
  void press_on(XWindow window, int button);
  void release(int button);
  // Opens the tray icon's menu and clicks its entry with that index (separators not counted).
  void choose_tray_menu_entry(int index);

  std::optional<std::string> page_url() const;
  std::optional<std::string> evaluate_text(const std::string& expression) const;

  std::optional<test::TempDir> tmp_;
  fs::path root_;  // tmp_'s
  fs::path bin_;
  fs::path home_;
  fs::path data_home_;
  fs::path config_home_;
  fs::path runtime_dir_;
  fs::path agent_dir_;   // the program's data folder, the agent's working directory
  fs::path launch_dir_;  // the working directory launches start in (root_ unless changed)
  fs::path program_;
  int devtools_port_ = -1;
  std::unique_ptr<xtest::VirtualDisplay> display_;
  std::deque<Launch> launches_;
  std::vector<XWindow> mapped_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;

 private:
  bool unread_output_ = false;
  std::vector<int> unread_pipes_;  // read ends, held open until the tear-down
  void run_xdotool(const std::vector<std::string>& args);
};

}  // namespace bx::guitest
