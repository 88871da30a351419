// The shell's setup step and handlers on the headless platform.
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "context/icons.h"
#include "platform/headless/headless_app.h"
#include "platform/posix/console.h"
#include "supervisor/agent_process.h"
#include "supervisor/page.h"
#include "tests/supervisor/harness.h"

namespace bx::testing {
namespace {

class FakeAutostart : public Autostart {
 public:
  // Reports the flag as it stands, but while is_enabled_fails is set it returns an error every
  // time, whatever enabled holds.
  Result<bool> is_enabled() override {
    if (is_enabled_fails) return error("cannot tell");
    return enabled;
  }
  // On failure enabled is left unchanged, so a test can check that a refused enable does not turn
  // the state on.
  Status enable() override {
    if (enable_fails) return error("the autostart folder is not writable");
    enabled = true;
    return {};
  }
  // Never fails and ignores both fail flags.
  Status disable() override {
    enabled = false;
    return {};
  }
  bool enabled = false;
  bool is_enabled_fails = false;
  bool enable_fails = false;
};

// Exact match only: a call that merely starts with c does not count.
bool has(const std::vector<std::string>& calls, const std::string& c) {
  return std::find(calls.begin(), calls.end(), c) != calls.end();
}

// Builds a fresh headless application for each test, with its data and resource folders under a
// temporary directory. It registers the states and the fake autostart service the shell reads,
// wires the shell's handlers into spec_, and sends console output to a file that output() reads
// back. Tests that loop over cases call TearDown then SetUp so that every case starts from this
// state.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = headless::HeadlessApp::create();
    app_->set_data_dir(tmp_.path() / "data");
    app_->set_resource_dir(tmp_.path() / "resources");
    // Arguments without the minimized switch, so the window stays shown unless a test replaces
    // them.
    app_->set_args({"brelnovax-frp"});
    app_->states().manage(std::make_shared<AgentProcess>());
    app_->states().manage(std::make_shared<AgentStatusState>());
    app_->states().manage(std::make_shared<AutostartItem>());
    autostart_ = std::make_shared<FakeAutostart>();
    // The service shares the object held in autostart_, so flags a test sets after SetUp reach the
    // shell.
    app_->services().manage(std::shared_ptr<Autostart>(autostart_));
    spec_.setup = setup_app;
    spec_.on_menu_event = handle_menu_event;
    spec_.on_window_event = handle_window_event;
    out_path_ = tmp_.path() / "stdout.txt";
    // Truncated on each SetUp so that a case's output holds only its own lines; closed in
    // TearDown.
    out_fd_ = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    console::set_fd(out_fd_);
    // A long start timeout keeps slow machines from meeting the deadline, while the short grace
    // and poll interval let the quit tests' stops end quickly.
    app_->states().manage(std::make_shared<AgentTimings>(
        AgentTimings{.start_timeout = 20s, .stop_grace = 300ms, .stop_poll_interval = 10ms}));
  }
  // Points the console back at standard output before the file is closed, so nothing writes to a
  // closed descriptor.
  void TearDown() override {
    console::set_fd(STDOUT_FILENO);
    ::close(out_fd_);
  }

  // Runs the event loop with the user's events; "quit" ends it.
  int run(const std::function<void()>& events) {
    // Posted before the loop starts, so the events run after the setup step; the loop's exit code
    // is returned.
    app_->post(events);
    return app_->run_event_loop(spec_, handle_run_event);
  }
  // Copies the fake agent binary under the name the shell looks for in the resource folder, and
  // writes the script it follows into the data folder.
  void install_agent(const std::string& script) {
    fs::create_directories(tmp_.path() / "resources");
    fs::copy_file(FAKE_AGENT_PATH, tmp_.path() / "resources" / "brelnovax-agent");
    fs::create_directories(tmp_.path() / "data");
    write_file(tmp_.path() / "data" / "fake-agent-script", script);
  }
  // The agent's pid once it runs and the supervisor has stored it (the agent may record itself
  // before the supervisor gets to that).
  pid_t wait_for_agent() {
    // The record the fake agent writes for its first run; its "pid=" line gives the pid.
    fs::path record = tmp_.path() / "data" / "fake-agent-run-1";
    // Runs the loop until the record holds a pid and the supervisor has stored a child, or until
    // 10 s pass; on timeout the scan below may find no pid and return -1.
    app_->run_until(
        [&] {
          return fs::exists(record) && read_file(record).find("pid=") != std::string::npos &&
                 try_agent_process(app_)->lock()->child.has_value();
        },
        10s);
    for (const auto& l : split_lines(read_file(record))) {
      // rfind at position 0 is a prefix test, and substr(4) skips the "pid=" prefix.
      if (l.rfind("pid=", 0) == 0) return std::stoi(l.substr(4));
    }
    return -1;
  }
  std::vector<std::string> output() {
    // Flushes the console and waits for the writes, so the file read below is complete.
    EXPECT_TRUE(console::flush_and_wait(10s)) << "the captured output was not written";
    return split_lines(read_file(out_path_));
  }
  std::vector<std::string> calls() { return app_->calls(); }
  // The calls until the quit item was clicked: quitting hides the window and the tray icon.
  std::vector<std::string> calls_before_quit() {
    // Cuts from the first quit click to the end; with no quit click, find returns end and nothing
    // is erased.
    auto c = calls();
    c.erase(std::find(c.begin(), c.end(), "user: menu quit"), c.end());
    return c;
  }

  // Declared first, so it is destroyed last, after the app that uses its folders.
  TempDir tmp_;
  std::shared_ptr<headless::HeadlessApp> app_;
  std::shared_ptr<FakeAutostart> autostart_;
  AppSpec spec_;
  fs::path out_path_;
  int out_fd_ = -1;
};

// With autostart on, a single quit click lets setup run to the end, and the logged calls show what
// it built.
TEST_F(Shell, SetupBuildsWindowTrayAndMenusThenStartsTheAgent) {
  autostart_->enabled = true;
  int code = run([&] { app_->click_menu("quit"); });
  EXPECT_EQ(code, 0);
  auto c = calls();
  // Position of a call in the log; a missing call yields c.size(), which sorts after every call
  // that is present.
  auto index = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  EXPECT_TRUE(has(c, "window main options: title=Brelnovax FRP size=980x720 min=720x560"));
  EXPECT_TRUE(has(c, "window main create: index.html"));
  EXPECT_TRUE(has(c, "menu: open,autostart,about,-,quit"));
  EXPECT_TRUE(has(c,
                  "tray main-tray build: icon=32x32 template=on tooltip=Brelnovax FRP — 正在启动… "
                  "menu=open,autostart,about,-,quit left-click-menu=off"));
  EXPECT_TRUE(has(c, "app-menu: open"));
  EXPECT_TRUE(has(c, "check autostart: on"));
  // Checked only up to the quit click, because quitting hides the window itself.
  EXPECT_FALSE(has(calls_before_quit(), "window main hide"));
  // The tray's items are made in the order of the menu; the check item starts unchecked.
  EXPECT_LT(index("menu-item open: 打开面板"), index("check-item autostart: 开机自启"));
  EXPECT_LT(index("check-item autostart: 开机自启"), index("menu-item about: 关于 Brelnovax FRP"));
  EXPECT_LT(index("menu-item about: 关于 Brelnovax FRP"), index("menu-item quit: 退出"));
  // The separator call is logged after the quit item even though the menu string lists it before
  // quit.
  EXPECT_LT(index("menu-item quit: 退出"), index("separator"));
  EXPECT_EQ(c.back(), "exit 0");
}

// Each case reruns setup with other arguments; only an argument exactly equal to "--minimized", in
// any position after the program name, hides the window.
TEST_F(Shell, OnlyTheExactMinimizedSwitchHidesTheWindow) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  for (const Case& c : std::vector<Case>{{{"p", "--minimized"}, true},
                                         {{"p", "x", "--minimized"}, true},
                                         {{"p", "--Minimized"}, false},
                                         {{"p", "-minimized"}, false},
                                         {{"p", "--minimized=1"}, false},
                                         {{"p", "--minimizedx"}, false},
                                         {{"p", " --minimized"}, false}}) {
    // Gives each case a fresh app and a fresh output file.
    TearDown();
    SetUp();
    app_->set_args(c.args);
    run([&] { app_->click_menu("quit"); });
    // args.back() names the failing case in the message.
    EXPECT_EQ(has(calls_before_quit(), "window main hide"), c.hidden) << c.args.back();
  }
}

// Starts hidden, so a show call can only come from a tray event.
TEST_F(Shell, TrayReleaseOfTheLeftButtonShowsTheWindowAndNothingElseDoes) {
  app_->set_args({"p", "--minimized"});
  run([&] {
    // Posted from inside the run, so that the window is minimized before the left release arrives
    // and the release has a minimized window to restore.
    app_->post([&] { app_->window("main")->minimize(); });
    // Presses, a right release, a middle release, then a double click and an enter: none of these
    // may show the window.
    for (auto [button, state] : {std::pair{MouseButton::kLeft, MouseButtonState::kDown},
                                 {MouseButton::kRight, MouseButtonState::kDown},
                                 {MouseButton::kRight, MouseButtonState::kUp},
                                 {MouseButton::kMiddle, MouseButtonState::kUp}}) {
      app_->tray_event("main-tray", {TrayEventKind::kClick, button, state, ""});
    }
    app_->tray_event("main-tray",
                     {TrayEventKind::kDoubleClick, MouseButton::kLeft, MouseButtonState::kUp, ""});
    app_->tray_event("main-tray",
                     {TrayEventKind::kEnter, MouseButton::kLeft, MouseButtonState::kUp, ""});
    // Logged in queue order, so the marker separates the earlier events from the left release that
    // follows it.
    app_->post([&] { app_->record("-- left release --"); });
    app_->tray_event("main-tray",
                     {TrayEventKind::kClick, MouseButton::kLeft, MouseButtonState::kUp, ""});
    app_->click_menu("quit");
  });
  auto c = calls_before_quit();
  auto marker = std::find(c.begin(), c.end(), "-- left release --");
  ASSERT_NE(marker, c.end());
  EXPECT_EQ(std::count(c.begin(), marker, "window main show"), 0);
  // Exactly one menu opening in the whole run, coming from the right button; neither the left
  // click nor the double click opens it.
  EXPECT_EQ(std::count(c.begin(), c.end(), "tray main-tray menu opened"), 1);  // the right click
  std::vector<std::string> after;
  for (auto it = marker + 1; it != c.end(); ++it) {
    // Keeps only the window calls after the marker, in order.
    if (it->rfind("window main", 0) == 0) after.push_back(*it);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"window main show", "window main unminimize",
                                             "window main focus"}));
}

// First checks the text for three statuses, then that each About click opens its own box without
// blocking the loop.
TEST_F(Shell, AboutBoxShowsVersionAndState) {
  struct Case {
    AgentStatus status;
    std::string agent;
    std::string state;
  };
  // The empty default status and a status with an empty version give different agent texts, and
  // the tunnel count of the second case does not appear in the box.
  std::vector<Case> cases = {
      {AgentStatus{}, "未知", "未登录"},
      {AgentStatus{"", true, true, 3}, "", "已登录，frpc 运行中"},
      {AgentStatus{"2.0.1", true, false, std::nullopt}, "2.0.1", "已登录，frpc 已停止"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(about_message(c.status),
              "Brelnovax FRP 桌面端 v0.5.5\n\nAgent：" + c.agent + "\n状态：" + c.state +
                  "\n\n连接 Brelnovax FRP 服务器，托管本机 frpc，并提供本地图形控制面板。");
  }
  *agent_status_state(app_).lock() = AgentStatus{"9", true, true, std::nullopt};
  run([&] {
    app_->click_menu("about");
    app_->click_menu("about");
    // Handled while both boxes are open; the focus check below depends on this click.
    app_->click_menu("open");  // the window keeps working while the boxes are open
    app_->click_menu("quit");
  });
  auto boxes = app_->message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, "关于 Brelnovax FRP");
  EXPECT_EQ(boxes[0].message, about_message(AgentStatus{"9", true, true, std::nullopt}));
  EXPECT_TRUE(has(calls(), "window main focus"));
}

// Each case starts fresh, sets the fake's flags and clicks the item some number of times, then
// checks the fake's final state, the last mark the shell set, and whether the failure line was
// printed.
TEST_F(Shell, AutostartItemFollowsThePlugInsAnswer) {
  struct Case {
    const char* name;
    bool enabled_before;
    bool is_enabled_fails;
    bool enable_fails;
    int clicks;
    bool enabled_after;
    std::string mark_after;
    bool failure_line;
  };
  // While is_enabled keeps failing, two clicks leave the fake enabled yet the mark off; a failing
  // enable prints the line and leaves both the state and the mark off.
  std::vector<Case> cases = {
      {"on then off", false, false, false, 2, false, "off", false},
      {"off to on", false, false, false, 1, true, "on", false},
      {"on to off", true, false, false, 1, false, "off", false},
      {"folder not writable", false, false, true, 1, false, "off", true},
      {"is-enabled always fails", false, true, false, 2, true, "off", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    autostart_->enabled = c.enabled_before;
    autostart_->is_enabled_fails = c.is_enabled_fails;
    autostart_->enable_fails = c.enable_fails;
    run([&] {
      for (int i = 0; i < c.clicks; ++i) app_->click_menu("autostart");
      app_->click_menu("quit");
    });
    EXPECT_EQ(autostart_->enabled, c.enabled_after);
    std::string last_mark;
    for (const auto& call : calls()) {
      // substr(17) drops the 17-character prefix "check autostart: ".
      if (call.rfind("check autostart: ", 0) == 0) last_mark = call.substr(17);
    }
    EXPECT_EQ(last_mark, c.mark_after);
    auto out = output();
    EXPECT_EQ(has(out, "[desktop] 切换开机自启失败: the autostart folder is not writable"),
              c.failure_line);
  }
}

// Each case makes one step of building the tray fail: the failure is printed exactly once, no tray
// remains, and setup still goes on.
TEST_F(Shell, TrayBlockFailuresAreReportedAndStartUpGoesOn) {
  struct Case {
    std::string fail;
    bool item_stored;
  };
  // A failure at the open item or the check item leaves no stored check item, so no mark is ever
  // set; failures at later steps keep the item stored and synced.
  for (const Case& c : std::vector<Case>{{"menu-item:open", false},
                                         {"check-item:autostart", false},
                                         {"menu-item:about", true},
                                         {"separator", true},
                                         {"menu", true},
                                         {"picture", true},
                                         {"tray", true}}) {
    SCOPED_TRACE(c.fail);
    TearDown();
    SetUp();
    autostart_->enabled = true;
    // Only the next call of that kind fails, so each case fails exactly one step.
    app_->fail_next(c.fail, "no tray here");
    run([&] { app_->click_menu("quit"); });
    auto out = output();
    EXPECT_EQ(std::count(out.begin(), out.end(), "[desktop] 托盘创建失败: no tray here"), 1);
    EXPECT_EQ(app_->tray("main-tray"), nullptr);
    EXPECT_TRUE(has(calls(), "app-menu: open"));  // the application menu still comes
    // Whether the shell kept the check item although the tray itself was not built.
    EXPECT_EQ(autostart_item_state(app_).lock()->check_item != nullptr, c.item_stored);
    EXPECT_EQ(has(calls(), "check autostart: on"), c.item_stored);
  }
}

// A failed application menu is printed, and the tray is still built after it.
TEST_F(Shell, AppMenuFailureIsReportedAndStartUpGoesOn) {
  app_->fail_next("app-menu", "no menu bar");
  run([&] { app_->click_menu("quit"); });
  EXPECT_TRUE(has(output(), "[desktop] 应用菜单创建失败: no menu bar"));
  EXPECT_NE(app_->tray("main-tray"), nullptr);
}

// A window that cannot be made turns the setup error into a FatalError thrown out of the run, and
// no tray is built afterwards.
TEST_F(Shell, WindowThatCannotBeCreatedFailsTheSetup) {
  app_->fail_next("window", "no display");
  try {
    run([] {});
    FAIL() << "the setup step did not fail";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to setup app: no display");
  }
  EXPECT_EQ(app_->tray("main-tray"), nullptr);
}

TEST_F(Shell, PoisonedStatesAreFatalOnTheMainThread) {
  // Takes the lock and throws while holding it; the catch swallows the error, so the state is left
  // poisoned for the code under test.
  auto poison = [](auto& state) {
    try {
      auto lock = state.lock();
      fatal("a thread died holding the lock");
    } catch (const FatalError&) {
    }
  };
  // The About box reads a poisoned status.
  poison(agent_status_state(app_));
  // The fatal error escapes the loop before any box is shown.
  EXPECT_THROW(run([&] { app_->click_menu("about"); }), FatalError);
  EXPECT_TRUE(app_->message_boxes().empty());

  // The setup step syncs a poisoned start-at-login item.
  TearDown();
  SetUp();
  poison(autostart_item_state(app_));
  // No events are needed, because the setup step's sync of the item reaches the poisoned lock.
  EXPECT_THROW(run([] {}), FatalError);
}

// With the tray icon shown, a close hides the window but keeps both the window and the agent
// alive; open shows the window again, and quit stops the agent.
TEST_F(Shell, ClosingHidesTheWindowAndTheAgentKeepsRunning) {
  // Script for the fake agent: record its pid, print a panel address, then hang until it is
  // stopped.
  install_agent("record\nout http://127.0.0.1:1/\nhang");
  pid_t pid = -1;
  int code = run([&] {
    pid = wait_for_agent();
    app_->request_close("main");
    app_->post([&] {
      EXPECT_NE(app_->window("main"), nullptr);
      EXPECT_FALSE(app_->window("main")->visible());
      // Signal 0 only tests whether the process still exists.
      EXPECT_EQ(::kill(pid, 0), 0) << "the agent was stopped by a close";
    });
    app_->click_menu("open");
    app_->post([&] { EXPECT_TRUE(app_->window("main")->visible()); });
    app_->click_menu("quit");
  });
  EXPECT_EQ(code, 0);
  int raw = 0;
  // Stopped by quit: ended by SIGTERM and reaped by the stop, or killed after the grace.
  pid_t r = ::waitpid(pid, &raw, 0);
  // waitpid returns -1 once the stop has already reaped the child; otherwise the status must show
  // a death by signal.
  EXPECT_TRUE(r == -1 || WIFSIGNALED(raw));
}

// Closing the window hides it only while the tray icon can bring it back; otherwise it quits as
// the tray's quit item does.
struct TrayAtClose {
  const char* name;
  bool built;  // the tray icon could be made at all
  bool shown;  // a tray host shows it
  // Whether a close ends the run the way the quit item does.
  bool quits;
};

// A shown icon keeps the app running; a built but unshown icon, or a tray that failed to build,
// makes the close quit.
const TrayAtClose kTraysAtClose[] = {
    {"ShownByATrayHost", true, true, false},
    {"NotShownByAnyTrayHost", true, false, true},
    {"NeverBuilt", false, false, true},
};

// Lets the test framework print the case name rather than the struct's bytes.
void PrintTo(const TrayAtClose& tray, std::ostream* out) { *out << tray.name; }

class ClosingTheWindow : public Shell, public ::testing::WithParamInterface<TrayAtClose> {};

// Sets the icon hidden, shown or absent before the close, then checks whether the close hid the
// window or stopped the agent and ended the loop.
TEST_P(ClosingTheWindow, HidesItWhileTheTrayIconIsShownAndQuitsOtherwise) {
  const TrayAtClose& tray = GetParam();
  install_agent("record\nout http://127.0.0.1:1/\nhang");
  if (!tray.built) app_->fail_next("tray", "no tray here");
  pid_t pid = -1;
  int code = run([&] {
    pid = wait_for_agent();
    // When building failed there is no tray to change.
    if (auto icon = app_->tray("main-tray")) icon->set_shown(tray.shown);
    app_->request_close("main");
    app_->post([&] {
      bool agent_stored = try_agent_process(app_)->lock()->child.has_value();
      ASSERT_NE(app_->window("main"), nullptr) << "the window was destroyed";
      if (tray.quits) {
        EXPECT_FALSE(agent_stored) << "the close left the agent running";
        // The loop ends either way.
        if (agent_stored) app_->click_menu("quit");
        return;
      }
      EXPECT_FALSE(app_->window("main")->visible());
      EXPECT_TRUE(agent_stored);
      EXPECT_EQ(::kill(pid, 0), 0) << "the agent was stopped by a close";
      app_->click_menu("quit");
    });
  });
  EXPECT_EQ(code, 0);
  // A close that quits takes its own path, so no quit click is logged; only the hiding cases click
  // quit.
  EXPECT_EQ(has(calls(), "user: menu quit"), !tray.quits);
  int raw = 0;
  // Stopped either way: ended by SIGTERM and reaped by the stop, or killed after the grace.
  pid_t r = ::waitpid(pid, &raw, 0);
  EXPECT_TRUE(r == -1 || WIFSIGNALED(raw));
}

// Empty prefix, and each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(, ClosingTheWindow, ::testing::ValuesIn(kTraysAtClose),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The agent ignores SIGTERM, so the stop waits out the 300 ms grace and then kills it; quit still
// exits with 0.
TEST_F(Shell, QuitStopsAnAgentThatIgnoresSigtermOnceAndExitsWithZero) {
  install_agent("ignore_term\nrecord\nout http://127.0.0.1:1/\nhang");
  pid_t pid = -1;
  int code = run([&] {
    pid = wait_for_agent();
    app_->click_menu("quit");
  });
  EXPECT_EQ(code, 0);
  int raw = 0;
  // The stop did not reap this child, so waitpid here returns its pid with a SIGKILL status.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);  // killed after the grace, not waited for
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
  EXPECT_FALSE(try_agent_process(app_)->lock()->child.has_value());
}

// The stop may take the whole grace on the main thread: the window and the tray icon must be off
// the screen by then, not left there unanswering.
TEST_F(Shell, QuitHidesTheWindowAndTheTrayIconBeforeItStopsTheAgent) {
  install_agent("record\nout http://127.0.0.1:1/\nhang");
  std::atomic<pid_t> pid{-1};
  std::vector<std::string> hides;  // written under the application's lock, read after the run
  // Logs each hide of the window or the tray along with whether the agent was alive at that
  // moment; every other call is ignored.
  app_->set_call_sink([&](const std::string& call) {
    if (call != "window main hide" && call != "tray main-tray hide") return;
    // An agent that heeds SIGTERM is gone, and reaped, once its stop has returned.
    hides.push_back(call + (::kill(pid, 0) == 0 ? " (agent running)" : " (agent gone)"));
  });
  int code = run([&] {
    pid = wait_for_agent();
    app_->click_menu("quit");
  });
  EXPECT_EQ(code, 0);
  // Both hides happen while the agent still runs, window first, so both come before the stop.
  EXPECT_EQ(hides, (std::vector<std::string>{"window main hide (agent running)",
                                             "tray main-tray hide (agent running)"}));
  EXPECT_FALSE(app_->window("main")->visible());
  EXPECT_FALSE(app_->tray("main-tray")->visible());
  EXPECT_FALSE(try_agent_process(app_)->lock()->child.has_value());
  EXPECT_EQ(::kill(pid, 0), -1) << "the agent was not stopped";
  EXPECT_EQ(app_->thread_violations(), 0);
}

// Destroying the window stops the agent and clears the stored child while the loop is still
// running.
TEST_F(Shell, DestroyedWindowStopsTheAgent) {
  install_agent("record\nout http://127.0.0.1:1/\nhang");
  pid_t pid = -1;
  run([&] {
    pid = wait_for_agent();
    app_->destroy_window("main");
    app_->post([&] { EXPECT_FALSE(try_agent_process(app_)->lock()->child.has_value()); });
    app_->click_menu("quit");
  });
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Shell, SecondInstanceShowsTheWindowOnlyOnceItExists) {
  // Called before any loop or window exists: it must log nothing at all.
  handle_second_instance(app_, {"p", "--minimized"}, "/");  // before the window: nothing
  EXPECT_TRUE(calls().empty());
  app_->set_args({"p", "--minimized"});
  run([&] {
    // Called from another thread while the window is hidden; the show and focus it causes must not
    // produce thread violations.
    std::thread([&] { handle_second_instance(app_, {"p", "--minimized"}, "/"); }).join();
    app_->click_menu("quit");
  });
  auto c = calls();
  // The switch hides the window at start; the show and the focus must both come after that hide.
  auto hide = std::find(c.begin(), c.end(), "window main hide");
  ASSERT_NE(hide, c.end());
  EXPECT_NE(std::find(hide, c.end(), "window main show"), c.end());
  EXPECT_NE(std::find(hide, c.end(), "window main focus"), c.end());
  EXPECT_EQ(app_->thread_violations(), 0);
}

}  // namespace
}  // namespace bx::testing

namespace bx::testing {
namespace {

// The handlers of the final exit stop the agent and wait for its thread, which may itself be
// waiting on the main thread by then: it must be answered before they run, not after.
TEST(HeadlessLoop, CallersWaitingOnTheMainThreadAreReleasedBeforeTheFinalExitEvents) {
  // The setup asks to exit at once, so the loop goes straight to the exit events.
  auto app = headless::HeadlessApp::create();
  AppSpec spec;
  spec.setup = [](const ApplicationHandle& a) -> Status {
    a->request_exit(0);
    return {};
  };
  std::promise<Status> answer;
  auto answered = answer.get_future();
  std::thread waiter;
  bool released_in_time = false;
  app->run_event_loop(spec, [&](const ApplicationHandle&, const RunEvent& e) {
    if (e.kind != RunEventKind::kExitRequested) return;
    // Inside the exit-requested handler a new thread waits on run_on_main while the main thread
    // blocks below; it must be answered before the handler returns.
    waiter =
        std::thread([&] { answer.set_value(app->run_on_main([]() -> Status { return {}; })); });
    // The 20 s bound makes a late answer fail the test instead of hanging it.
    released_in_time = answered.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  });
  // Releases a waiter the loop left pending, so that the join below returns.
  app->shutdown();  // a last chance for a waiter left behind, so that it can be joined
  waiter.join();
  EXPECT_TRUE(released_in_time) << "the waiting thread was answered only after the final exit";
  // The waiter gets a failing status, not the ok result the callable itself would return.
  EXPECT_FALSE(answered.get().ok());
}

// The order every backend keeps: the setup step, the ready event, the loop's work, then the exit
// request and the final exit with the code that was asked for.
TEST(HeadlessLoop, RunsTheSetupTheLoopAndTheFinalExitInOrderWithTheExitCode) {
  auto app = headless::HeadlessApp::create();
  // Only touched on the main thread, so it needs no lock.
  std::vector<std::string> seen;  // main thread only
  AppSpec spec;
  spec.setup = [&](const ApplicationHandle&) -> Status {
    seen.push_back("setup");
    // Posted during setup, so the work runs after the ready event.
    app->post([&] {
      seen.push_back("work");
      app->request_exit(3);
    });
    return {};
  };
  auto name = [](RunEventKind k) {
    switch (k) {
      case RunEventKind::kReady:
        return "ready";
      case RunEventKind::kExitRequested:
        return "exit requested";
      case RunEventKind::kExit:
        return "exit";
      // Every other kind is logged as "other", and the expected list below contains none.
      default:
        return "other";
    }
  };
  int code = app->run_event_loop(spec, [&](const ApplicationHandle&, const RunEvent& e) {
    // Logs the kind with its exit code: 0 until an exit is requested, then the requested code.
    seen.push_back(std::string(name(e.kind)) + " " + std::to_string(e.exit_code));
  });
  // The loop returns the code passed to request_exit.
  EXPECT_EQ(code, 3);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"setup", "ready 0", "work", "exit requested 3", "exit 3"}));
}

}  // namespace
}  // namespace bx::testing
