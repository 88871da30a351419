// The desktop program on a private X display with the stand-in agent: what its window shows while
// the agent starts, once the agent serves its panel and when it fails; the tray icon and its menu;
// hiding, the later launch, and the ways the program ends.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "tests/gui/devtools.h"
#include "tests/gui/harness.h"

namespace bx::guitest {
namespace {

constexpr char kStageText[] = "document.getElementById('stage-text').textContent";
constexpr char kPageText[] = "document.body.textContent";
constexpr char kNavigated[] = "[desktop] 导航已提交";

// The tray menu's entries, top to bottom; the separator holds no text and is not counted.
enum TrayEntry { kOpen = 0, kAutostart = 1, kAbout = 2, kQuit = 3 };

std::string panel_url_in(const std::string& output) {
  const std::string prefix = "[agent] panel: ";
  for (const auto& line : split_lines(output)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "";
}

std::string serving_agent(const std::string& setup = "", const std::string& then = "wait_stdin") {
  return "record\n" + setup + kPanelScript + then + "\n";
}

TEST_F(GuiTest, ShowsTheStartUpPageWhileTheAgentStartsAndThenItsPanel) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(close_agent_gate());
  Launch& app = launch();
  auto window = wait_for_main_window();
  ASSERT_TRUE(window) << "no main window";
  auto size = xtest::window_size(x(), *window);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 980);

  EXPECT_TRUE(wait_until([&] { return shows(*window, kStartupBackground); }))
      << "the start-up page is not shown";
  EXPECT_TRUE(wait_until([&] { return evaluate_text(kStageText) == "正在启动 Agent…"; }))
      << "stage text: " << evaluate_text(kStageText).value_or("(none)");
  EXPECT_EQ(page_url(), "brelnovax://localhost/index.html");

  const std::string status =
      "AGENT_STATUS: "
      R"({"agentVersion":"1.2.3","registered":true,"frpcRunning":true,"tunnelCount":2})";
  ASSERT_NO_FATAL_FAILURE(open_agent_gate("out " + status + "\n" + serving_agent()));
  ASSERT_TRUE(wait_until([&] { return printed(app, kNavigated); }));
  std::string url = panel_url_in(output(app));
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << output(app);
  EXPECT_EQ(split_lines(output(app)),
            (std::vector<std::string>{"[agent] " + status, "[agent] panel: " + url,
                                      "[desktop] 面板 URL: " + url, "[desktop] 导航到控制面板...",
                                      kNavigated}));
  EXPECT_TRUE(wait_until([&] { return page_url() == url; }))
      << "page: " << page_url().value_or("(none)");
  EXPECT_TRUE(wait_until([&] { return shows(*window, kPanelGreen); })) << "the panel is not shown";
  // The page keeps the size asked for; the menu bar comes on top of it.
  EXPECT_EQ(devtools_evaluate(devtools_port_, "[innerWidth, innerHeight]"),
            nlohmann::json::array({980, 720}));
  EXPECT_TRUE(running(app));
}

struct Failure {
  const char* name;
  const char* script;  // nullptr: no agent next to the program
  bool killed_after_panel;
  std::string detail;  // the text after the page's prefix; "{bin}" is the program's folder
  const char* log_line;
};

const Failure kFailures[] = {
    {"ExitsWithAnError", "err something broke\nerr and stayed broken\nexit 3\n", false,
     "something broke\nand stayed broken", nullptr},
    {"ExitsWithoutAWord", "exit 3\n", false, "Agent 进程已退出，请重新打开应用。", nullptr},
    {"ExitsRightAfterItsPanel", "serve #00c853 panel\nerr gone at once\nexit 2\n", false,
     "gone at once", "[desktop] Agent 异常退出，保留窗口显示错误"},
    {"IsKilledAfterItsPanel", "record\nerr warming up\nserve #00c853 panel\nhang\n", true,
     "warming up", "[desktop] Agent 异常退出，保留窗口显示错误"},
    {"IsMissing", nullptr, false,
     "未找到 Agent 二进制：{bin}/brelnovax-agent（或 {bin}/resources/brelnovax-agent）", nullptr},
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class AgentFailure : public GuiTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(AgentFailure, ShowsTheErrorPageInRedAndKeepsRunning) {
  const Failure& failure = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_display());
  if (failure.script != nullptr) {
    write_agent_script(failure.script);
  } else {
    remove_agent();
  }
  Launch& app = launch();
  auto window = wait_for_main_window();
  ASSERT_TRUE(window) << "no main window";
  if (failure.killed_after_panel) {
    ASSERT_TRUE(wait_until([&] { return shows(*window, kPanelGreen); }));
    auto agent = recorded_agent();
    ASSERT_TRUE(agent);
    ASSERT_EQ(::kill(agent->pid, SIGKILL), 0);
  }

  std::string detail = failure.detail;
  std::string bin = fs::canonical(bin_).string();
  for (size_t at; (at = detail.find("{bin}")) != std::string::npos;) detail.replace(at, 5, bin);
  std::string expected = "Agent 启动失败：" + detail;
  EXPECT_TRUE(wait_until([&] { return evaluate_text(kPageText) == expected; }))
      << "page text: " << evaluate_text(kPageText).value_or("(none)");
  // The text's glyphs are the only red on the screen.
  EXPECT_TRUE(wait_until([&] { return xtest::count_pixels(x(), *window, kErrorRed) >= 40; }))
      << "no red text in the window";
  if (failure.log_line != nullptr) {
    EXPECT_TRUE(printed(app, failure.log_line)) << output(app);
  }
  EXPECT_TRUE(running(app));
  EXPECT_TRUE(viewable(*window));
}

INSTANTIATE_TEST_SUITE_P(, AgentFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& instance) { return std::string(instance.param.name); });

// An agent that explains its failure at length: a text taller or wider than the window must
// still be readable by scrolling, from its first line, the prefix, to its last character.
struct LongError {
  const char* name;
  std::string agent_script;
  std::string page_start;   // how the page text begins once it is there
  std::string last_line;    // the page text's last line
  bool taller_than_window;  // else it is one line wider than the window
};

std::string many_long_lines() {
  std::string script;
  for (int i = 1; i <= 40; ++i) {
    script += "err line " + std::to_string(i) +
              ": the server turned the request down while the tunnel was being prepared, so the "
              "agent tried again a few times with a longer pause each time and then gave up\n";
  }
  return script + "exit 1\n";
}

const std::string kLongKey(400, 'k');

const LongError kLongErrors[] = {
    {"ThirtyLongLinesTallerThanTheWindow", many_long_lines(), "Agent 启动失败：line 11: ",
     "line 40: the server turned the request down while the tunnel was being prepared, so the "
     "agent tried again a few times with a longer pause each time and then gave up",
     true},
    {"OneWordWiderThanTheWindow",
     "err the server refused the key " + kLongKey + " for good\nexit 1\n",
     "Agent 启动失败：the server refused the key ",
     "Agent 启动失败：the server refused the key " + kLongKey + " for good", false},
};

void PrintTo(const LongError& error, std::ostream* out) { *out << error.name; }

class LongErrorPage : public GuiTest, public ::testing::WithParamInterface<LongError> {};

TEST_P(LongErrorPage, CanBeReadByScrollingFromItsFirstLineToItsEnd) {
  const LongError& error = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script(error.agent_script);
  Launch& app = launch();
  auto window = wait_for_main_window();
  ASSERT_TRUE(window) << "no main window";
  ASSERT_TRUE(wait_until([&] {
    auto lines = split_lines(evaluate_text(kPageText).value_or(""));
    return !lines.empty() && lines.front().rfind(error.page_start, 0) == 0 &&
           lines.back() == error.last_line;
  })) << "page text: "
      << evaluate_text(kPageText).value_or("(none)");

  // The boxes of the prefix, scrolled to the start, and of the last character, scrolled to the
  // end, as [left, top, right, bottom] in the visible part of the page.
  const char* kLook = R"js((() => {
    const text = document.body.firstChild.firstChild;
    const box = (from, to) => {
      const range = document.createRange();
      range.setStart(text, from);
      range.setEnd(text, to);
      const r = range.getBoundingClientRect();
      return [r.left, r.top, r.right, r.bottom];
    };
    const page = document.documentElement;
    scrollTo(0, 0);
    const first = box(0, text.data.indexOf('：') + 1);
    scrollTo(page.scrollWidth, page.scrollHeight);
    const last = box(text.length - 1, text.length);
    return { first, last, width: page.clientWidth, height: page.clientHeight,
             scrolled: scrollY };
  })())js";
  nlohmann::json look;
  ASSERT_TRUE(wait_until([&] {
    auto value = devtools_evaluate(devtools_port_, kLook);
    if (value) look = *value;
    return value.has_value();
  })) << "the page could not be measured";
  if (error.taller_than_window) {
    ASSERT_GT(look["scrolled"].get<double>(), 0) << "the text fits the window: " << look.dump();
  }
  auto in_view = [&](const nlohmann::json& box) {
    return box[0].get<double>() >= 0 && box[1].get<double>() >= 0 &&
           box[2].get<double>() <= look["width"].get<double>() &&
           box[3].get<double>() <= look["height"].get<double>();
  };
  EXPECT_TRUE(in_view(look["first"])) << "the first line is cut off: " << look.dump();
  EXPECT_TRUE(in_view(look["last"])) << "the end is out of reach: " << look.dump();
  EXPECT_TRUE(running(app));
}

INSTANTIATE_TEST_SUITE_P(, LongErrorPage, ::testing::ValuesIn(kLongErrors),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(GuiTest, AgentThatEndsCleanlyAfterItsPanelEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script(std::string(kPanelScript) + "exit 0\n");
  Launch& app = launch();
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");
  EXPECT_TRUE(printed(app, "[desktop] Agent 已退出，关闭应用")) << output(app);
}

TEST_F(GuiTest, MinimizedStartKeepsTheWindowHiddenUntilTheTrayIconOpensIt) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  watch_maps();
  write_agent_script(serving_agent());
  Launch& app = launch({"--minimized"});
  ASSERT_TRUE(wait_until([&] { return printed(app, kNavigated); })) << output(app);
  std::string url = panel_url_in(output(app));
  // Once the panel has loaded, the program has had every chance to show the window.
  ASSERT_TRUE(wait_until(
      [&] { return page_url() == url && evaluate_text("document.readyState") == "complete"; }));
  auto window = xtest::find_window(x(), kTitle);
  ASSERT_TRUE(window);
  EXPECT_EQ(xtest::window_size(x(), *window).value_or(std::pair{0, 0}).first, 980);
  EXPECT_FALSE(viewable(*window));
  // Shown and hidden again at once is still a window flashing up at the start of a session.
  EXPECT_EQ(times_mapped(*window), 0) << "the window was put on the screen";
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(is_running(*agent));
  auto icon = wait_for_tray_icon();
  ASSERT_TRUE(icon) << "no tray icon";
  EXPECT_FALSE(viewable(*window));

  ASSERT_NO_FATAL_FAILURE(click_window(*icon, 1));
  EXPECT_TRUE(wait_until([&] { return viewable(*window) && shows(*window, kPanelGreen); }))
      << "the window did not come up with the panel";
  EXPECT_EQ(devtools_evaluate(devtools_port_, "[innerWidth, innerHeight]"),
            nlohmann::json::array({980, 720}))
      << "the page lost the size asked for";
  EXPECT_TRUE(running(app));
}

// The agent is a program of its own: what the desktop program has open (the web engine's files,
// sockets and shared memory) must not live on in it.
TEST_F(GuiTest, AgentHoldsNoDescriptorOfTheProgramButItsThreePipes) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script("record\nhang\n");
  Launch& app = launch();
  ASSERT_TRUE(wait_for_main_window()) << "no main window";
  std::optional<ProcessRecord> agent;
  ASSERT_TRUE(wait_until([&] { return (agent = recorded_agent()).has_value(); })) << output(app);
  fs::path own_files = fs::canonical(agent_dir_);
  std::vector<std::string> inherited;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(agent->pid) + "/fd")) {
    if (std::stoi(entry.path().filename().string()) <= 2) continue;
    std::error_code ignored;
    fs::path target = fs::read_symlink(entry.path(), ignored);
    // The stand-in keeps its script open while it runs.
    if (target.parent_path() == own_files &&
        target.filename().string().rfind("fake-agent-", 0) == 0) {
      continue;
    }
    inherited.push_back(entry.path().filename().string() + " -> " + target.string());
  }
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

enum class Reopening { kTrayIconClick, kTrayMenuOpen, kLaterLaunch };

std::string name_of(Reopening way) {
  switch (way) {
    case Reopening::kTrayIconClick:
      return "ByTrayIconClick";
    case Reopening::kTrayMenuOpen:
      return "ByTrayMenuOpen";
    case Reopening::kLaterLaunch:
      return "ByLaterLaunch";
  }
  return "";
}

void PrintTo(Reopening way, std::ostream* out) { *out << name_of(way); }

class HiddenWindow : public GuiTest, public ::testing::WithParamInterface<Reopening> {};

TEST_P(HiddenWindow, ClosingOnlyHidesItWhileTheAgentRunsOnAndItComesBack) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(serving_agent(), &launched, &window));
  Launch& app = *launched;
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);

  ASSERT_TRUE(xtest::request_close(x(), window));
  ASSERT_TRUE(wait_until([&] { return !viewable(window); })) << "the window stayed";
  EXPECT_TRUE(running(app));
  EXPECT_TRUE(is_running(*agent));

  switch (GetParam()) {
    case Reopening::kTrayIconClick: {
      auto icon = wait_for_tray_icon();
      ASSERT_TRUE(icon) << "no tray icon";
      ASSERT_NO_FATAL_FAILURE(click_window(*icon, 1));
      break;
    }
    case Reopening::kTrayMenuOpen:
      ASSERT_NO_FATAL_FAILURE(choose_tray_menu_entry(kOpen));
      break;
    case Reopening::kLaterLaunch: {
      Launch& later = launch();
      auto status = wait_for_exit(later);
      ASSERT_TRUE(status) << "the later launch did not end";
      EXPECT_EQ(describe_status(*status), "exit 0");
      EXPECT_EQ(output(later), "");
      break;
    }
  }
  EXPECT_TRUE(wait_until([&] { return viewable(window) && shows(window, kPanelGreen); }))
      << "the window did not come back with the panel";
  EXPECT_TRUE(is_running(*agent));
  EXPECT_EQ(agent_starts(), 1);
  EXPECT_TRUE(running(app));
}

INSTANTIATE_TEST_SUITE_P(, HiddenWindow,
                         ::testing::Values(Reopening::kTrayIconClick, Reopening::kTrayMenuOpen,
                                           Reopening::kLaterLaunch),
                         [](const auto& instance) { return name_of(instance.param); });

struct Ending {
  const char* name;
  int signal;  // 0: the tray menu's quit entry
  const char* agent_setup;
  bool spends_the_grace = false;  // the agent holds the program up for its 3 s stop grace
};

const Ending kEndings[] = {
    {"Sigterm", SIGTERM, ""},
    {"Sigint", SIGINT, ""},
    {"Sighup", SIGHUP, ""},
    // Stopped all the same, with SIGKILL once the grace has passed.
    {"SigtermWithAnAgentThatIgnoresIt", SIGTERM, "ignore_term\n", true},
    {"TrayMenuQuit", 0, ""},
    {"TrayMenuQuitWithAnAgentThatIgnoresSigterm", 0, "ignore_term\n", true},
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class ProgramEnd : public GuiTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ProgramEnd, EndsWithStatusZeroAndLeavesNothingRunning) {
  const Ending& ending = GetParam();
  // The agent hangs: it ends only when it is stopped, never merely because its pipes closed.
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(
      launch_showing_panel(serving_agent(ending.agent_setup, "hang"), &launched, &window));
  Launch& app = *launched;
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);

  auto tree = descendants_of(app.pid);
  auto in_tree = [&](auto match) { return std::any_of(tree.begin(), tree.end(), match); };
  ASSERT_TRUE(in_tree([&](const ProcessRecord& p) { return p.pid == agent->pid; }));
  ASSERT_TRUE(in_tree([](const ProcessRecord& p) { return p.name.rfind("QtWebEngine", 0) == 0; }))
      << "no web engine helper among the program's processes";
  auto icon = wait_for_tray_icon();
  ASSERT_TRUE(icon) << "no tray icon";

  if (ending.signal != 0) {
    ASSERT_EQ(::kill(app.pid, ending.signal), 0);
  } else {
    ASSERT_NO_FATAL_FAILURE(choose_tray_menu_entry(kQuit));
  }
  if (ending.spends_the_grace) {
    // Nothing stays on the screen, frozen, while the program waits for its agent: the window and
    // the tray icon are gone while the agent still lives, before its grace has passed.
    EXPECT_TRUE(wait_until([&] { return !viewable(window); })) << "the window stayed up";
    EXPECT_TRUE(wait_until([&] { return !viewable(*icon); })) << "the tray icon stayed";
    EXPECT_TRUE(is_running(*agent)) << "the window stayed up until the agent was killed";
    EXPECT_TRUE(running(app)) << "the program did not wait for its agent";
  }
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");
  EXPECT_TRUE(wait_until([&] { return !is_running(*agent); })) << "the agent runs on";
  std::string left;
  EXPECT_TRUE(wait_until([&] {
    left.clear();
    for (const auto& p : tree) {
      if (is_running(p)) left += " " + p.name + "(" + std::to_string(p.pid) + ")";
    }
    return left.empty();
  })) << "still running:"
      << left;
}

INSTANTIATE_TEST_SUITE_P(, ProgramEnd, ::testing::ValuesIn(kEndings),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(GuiTest, TrayMenuStartAtLoginEntryWritesAndRemovesTheEntry) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script(serving_agent());
  Launch& app = launch();
  ASSERT_TRUE(wait_for_tray_icon()) << "no tray icon";
  fs::path entry = config_home_ / "autostart" / "Brelnovax FRP.desktop";
  ASSERT_FALSE(fs::exists(entry));

  ASSERT_NO_FATAL_FAILURE(choose_tray_menu_entry(kAutostart));
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry); })) << "no start-at-login entry";
  EXPECT_NE(read_file(entry).find("\nExec=" + fs::canonical(program_).string() + " --minimized\n"),
            std::string::npos)
      << read_file(entry);

  ASSERT_NO_FATAL_FAILURE(choose_tray_menu_entry(kAutostart));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(entry); })) << "the entry stayed";
  EXPECT_TRUE(running(app));
}

TEST_F(GuiTest, TrayMenuAboutEntryShowsABoxThatBlocksNoOtherWindow) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(serving_agent(), &launched, &window));
  Launch& app = *launched;

  ASSERT_NO_FATAL_FAILURE(choose_tray_menu_entry(kAbout));
  std::optional<XWindow> box;
  ASSERT_TRUE(wait_until([&] {
    box = xtest::find_window(x(), "关于 Brelnovax FRP");
    return box && viewable(*box);
  })) << "no about box";
  // A modal box would make the toolkit turn down the main window's close request.
  ASSERT_TRUE(xtest::request_close(x(), window));
  EXPECT_TRUE(wait_until([&] { return !viewable(window); })) << "the main window stayed";
  EXPECT_TRUE(viewable(*box));
  EXPECT_TRUE(running(app));
}

constexpr char kNoTrayHostYet[] = "[desktop] 系统托盘尚未就绪，托盘出现后将显示图标";
constexpr char kTrayFailure[] = "[desktop] 托盘创建失败: ";

int lines_starting_with(const std::string& output, const std::string& prefix) {
  int n = 0;
  for (const auto& line : split_lines(output)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(GuiTest, WithoutATrayHostItSaysSoKeepsItsWindowAndClosingItQuits) {
  ASSERT_NO_FATAL_FAILURE(start_display(/*with_tray_host=*/false));
  // The agent ends only when it is stopped, and notes how.
  write_agent_script(serving_agent("term_touch got-sigterm\n", "hang"));
  Launch& app = launch();
  auto window = wait_for_main_window();
  ASSERT_TRUE(window) << "no main window";
  EXPECT_TRUE(wait_until([&] { return viewable(*window) && shows(*window, kPanelGreen); }));
  EXPECT_EQ(lines_starting_with(output(app), kNoTrayHostYet), 1) << output(app);
  EXPECT_EQ(lines_starting_with(output(app), kTrayFailure), 0) << output(app);
  EXPECT_TRUE(running(app));
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);

  // Hidden, the window could not be brought back: closing it quits.
  ASSERT_TRUE(xtest::request_close(x(), *window));
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");
  EXPECT_TRUE(wait_until([&] { return !is_running(*agent); })) << "the agent runs on";
  EXPECT_EQ(read_file(agent_dir_ / "got-sigterm"), "input closed") << "not stopped gracefully";
}

TEST_F(GuiTest, TrayHostThatStartsLaterGetsTheIconAndItsClickOpensTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_display(/*with_tray_host=*/false));
  write_agent_script(serving_agent());
  Launch& app = launch({"--minimized"});
  ASSERT_TRUE(wait_until([&] { return printed(app, kNavigated); })) << output(app);
  EXPECT_EQ(lines_starting_with(output(app), kNoTrayHostYet), 1) << output(app);
  EXPECT_EQ(lines_starting_with(output(app), kTrayFailure), 0) << output(app);
  auto window = xtest::find_window(x(), kTitle);
  ASSERT_TRUE(window);
  EXPECT_FALSE(viewable(*window));

  ASSERT_TRUE(display_->start_tray_host()) << "the tray host did not start";
  auto icon = wait_for_tray_icon();
  ASSERT_TRUE(icon) << "the icon never came to the tray";
  ASSERT_NO_FATAL_FAILURE(click_window(*icon, 1));
  EXPECT_TRUE(wait_until([&] { return viewable(*window) && shows(*window, kPanelGreen); }))
      << "the window did not come up with the panel";
  EXPECT_EQ(lines_starting_with(output(app), kNoTrayHostYet), 1) << output(app);
  EXPECT_TRUE(running(app));
}

TEST_F(GuiTest, TrayIconShowsTheWindowWhenTheLeftButtonIsReleasedNotPressed) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script(serving_agent());
  Launch& app = launch({"--minimized"});
  auto icon = wait_for_tray_icon();
  ASSERT_TRUE(icon) << "no tray icon";
  ASSERT_TRUE(wait_until([&] { return printed(app, kNavigated); })) << output(app);
  auto window = xtest::find_window(x(), kTitle);
  ASSERT_TRUE(window);

  ASSERT_NO_FATAL_FAILURE(press_on(*icon, 1));
  EXPECT_FALSE(wait_until([&] { return viewable(*window); }, 3s))
      << "the window came up while the button was still down";
  ASSERT_NO_FATAL_FAILURE(release(1));
  EXPECT_TRUE(wait_until([&] { return viewable(*window) && shows(*window, kPanelGreen); }))
      << "the window did not come up on the release";
  EXPECT_TRUE(running(app));
}

// The tray picture follows whether frpc runs, each time it changes: the program starts with the
// running picture, a stopped status dims it, and the two pictures look as they did the first time
// when they come again.
TEST_F(GuiTest, TrayPictureFollowsWhetherFrpcRunsEachTimeItChanges) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  const std::string frpc_running = R"(AGENT_STATUS: {"registered":true,"frpcRunning":true})";
  const std::string frpc_stopped = R"(AGENT_STATUS: {"registered":true,"frpcRunning":false})";
  // Each status waits for its turn.
  write_agent_script("await turn-1\nout " + frpc_stopped + "\nawait turn-2\nout " + frpc_running +
                     "\nawait turn-3\nout " + frpc_stopped + "\nwait_stdin\n");
  Launch& app = launch();
  auto icon = wait_for_tray_icon();
  ASSERT_TRUE(icon) << "no tray icon";
  // Drawn once it shows more than the tray's background.
  std::vector<uint32_t> shown;
  auto drawn = [&] {
    shown = xtest::pixels(x(), *icon);
    return std::any_of(shown.begin(), shown.end(), [&](uint32_t p) { return p != shown[0]; });
  };
  ASSERT_TRUE(wait_until(drawn)) << "the tray icon shows nothing";
  const std::vector<uint32_t> running_picture = shown;

  write_file(agent_dir_ / "turn-1", "");
  ASSERT_TRUE(wait_until([&] { return drawn() && shown != running_picture; }))
      << "the picture stayed after a stopped status:\n"
      << output(app);
  const std::vector<uint32_t> stopped_picture = shown;

  write_file(agent_dir_ / "turn-2", "");
  EXPECT_TRUE(wait_until([&] { return xtest::pixels(x(), *icon) == running_picture; }))
      << "the running picture did not come back:\n"
      << output(app);
  write_file(agent_dir_ / "turn-3", "");
  EXPECT_TRUE(wait_until([&] { return xtest::pixels(x(), *icon) == stopped_picture; }))
      << "the stopped picture did not come back:\n"
      << output(app);
  EXPECT_TRUE(running(app));
}

// Addresses that the address standard accepts as they are, though a strict reading of the older
// URI rules refuses them.
struct PanelAddress {
  const char* name;
  const char* suffix;  // after "http://127.0.0.1:<port>/"
  // Where the web engine's own parser writes the address differently, its form of the suffix;
  // null: the page is at exactly the address the shell's parser produced.
  const char* engine_suffix = nullptr;
};

const PanelAddress kPanelAddresses[] = {
    {"PipeInQuery", "p?x=|y"},
    // The engine escapes a | in a path by itself, whoever hands it the address.
    {"PipeInPath", "a|b", "a%7Cb"},
    {"CaretBracesAndBacktickInQuery", "p?q=^{}`"},
    {"CaretBracesAndBacktickInFragment", "p#^{}`"},
    {"PercentSignsWithoutTwoHexDigits", "p%zz?q=%z#%"},
};

void PrintTo(const PanelAddress& address, std::ostream* out) { *out << address.name; }

class PanelAddressTest : public GuiTest, public ::testing::WithParamInterface<PanelAddress> {};

TEST_P(PanelAddressTest, PanelIsShownAtExactlyTheParsedAddress) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(
      "record\nserve_at " + std::string(GetParam().suffix) + " #00c853 panel\nwait_stdin\n",
      &launched, &window));
  Launch& app = *launched;
  std::string printed_url = panel_url_in(output(app));
  auto parsed = parse_url(printed_url);
  ASSERT_TRUE(parsed) << printed_url;
  std::string expected = parsed->href();
  if (GetParam().engine_suffix != nullptr) {
    std::string base = printed_url.substr(0, printed_url.size() - std::strlen(GetParam().suffix));
    ASSERT_EQ(expected, base + GetParam().suffix) << "the shell's parser changed the address";
    expected = base + GetParam().engine_suffix;
  }
  EXPECT_TRUE(wait_until([&] { return evaluate_text("location.href") == expected; }))
      << "expected " << expected << ", the page is at "
      << evaluate_text("location.href").value_or("(none)");
  EXPECT_TRUE(printed(app, kNavigated)) << output(app);
  EXPECT_TRUE(running(app));
}

INSTANTIATE_TEST_SUITE_P(, PanelAddressTest, ::testing::ValuesIn(kPanelAddresses),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(GuiTest, DisplayThatDoesNotAnswerEndsWith101AndLeavesNothingBehind) {
  write_agent_script(serving_agent());
  set_env("DISPLAY", ":987");
  Launch& app = launch();
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 101");
  auto lines = split_lines(errors(app));
  ASSERT_EQ(lines.size(), 1u) << errors(app);
  EXPECT_NE(lines[0].find(":987"), std::string::npos) << lines[0];
  EXPECT_EQ(output(app), "");
  EXPECT_TRUE(fs::is_empty(runtime_dir_))
      << "left in the runtime folder: " << fs::directory_iterator(runtime_dir_)->path();
  EXPECT_EQ(agent_starts(), 0);
  std::vector<std::string> cores;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) cores.push_back(entry.path());
  }
  EXPECT_EQ(cores, std::vector<std::string>{});
}

TEST_F(GuiTest, LostDisplayStillStopsTheAgentGracefully) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(
      launch_showing_panel(serving_agent("term_touch got-sigterm\n", "hang"), &launched, &window));
  Launch& app = *launched;
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);
  auto tree = descendants_of(app.pid);

  display_->kill_server();
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 101");
  EXPECT_TRUE(wait_until([&] { return !is_running(*agent); })) << "the agent runs on";
  EXPECT_TRUE(fs::exists(agent_dir_ / "got-sigterm")) << "the agent got no SIGTERM";
  EXPECT_EQ(read_file(agent_dir_ / "got-sigterm"), "input closed");
  EXPECT_EQ(lines_starting_with(errors(app), "the connection to the display was lost"), 1)
      << errors(app);
  EXPECT_TRUE(fs::is_empty(runtime_dir_)) << "left in the runtime folder";
  EXPECT_TRUE(wait_until([&] {
    return std::none_of(tree.begin(), tree.end(), [](const auto& p) { return is_running(p); });
  })) << "a process of the program runs on";
}

struct CookieEnding {
  const char* name;
  int signal;  // 0: the tray menu's quit entry
};

const CookieEnding kCookieEndings[] = {
    {"Sigterm", SIGTERM},
    {"Sighup", SIGHUP},
    {"TrayMenuQuit", 0},
};

void PrintTo(const CookieEnding& ending, std::ostream* out) { *out << ending.name; }

class CookieAfterQuit : public GuiTest, public ::testing::WithParamInterface<CookieEnding> {};

TEST_P(CookieAfterQuit, CookieSetRightBeforeTheEndIsThereAfterTheNextStart) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(serving_agent(), &launched, &window));
  Launch& first = *launched;
  ASSERT_EQ(
      devtools_evaluate(devtools_port_, "document.cookie = 'signed-in=yes; Max-Age=86400; Path=/'"),
      nlohmann::json("signed-in=yes; Max-Age=86400; Path=/"));
  ASSERT_EQ(evaluate_text("document.cookie"), "signed-in=yes");
  if (GetParam().signal != 0) {
    ASSERT_EQ(::kill(first.pid, GetParam().signal), 0);
  } else {
    ASSERT_NO_FATAL_FAILURE(choose_tray_menu_entry(kQuit));
  }
  auto status = wait_for_exit(first);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");

  Launch& second = launch();
  ASSERT_TRUE(wait_until([&] { return printed(second, kNavigated); })) << output(second);
  std::string url = panel_url_in(output(second));
  ASSERT_TRUE(wait_until([&] { return evaluate_text("location.href") == url; }));
  EXPECT_EQ(evaluate_text("document.cookie"), "signed-in=yes");
}

INSTANTIATE_TEST_SUITE_P(, CookieAfterQuit, ::testing::ValuesIn(kCookieEndings),
                         [](const auto& instance) { return std::string(instance.param.name); });

// What the panel stores for its sign-in: a persistent cookie and an entry in local storage. The
// engine holds both in memory for up to half a minute before it writes them out, and always as it
// is torn down. The panel is served on the same port at every start, so that its local storage
// belongs to one origin across starts.
class SignInTest : public GuiTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GuiTest::SetUp());
    port_ = pick_loopback_port();
    ASSERT_GT(port_, 0);
  }

  std::string agent_script(const std::string& setup = "", const std::string& then = "wait_stdin") {
    return "record\n" + setup + "serve_on " + std::to_string(port_) + " #00c853 panel\n" + then +
           "\n";
  }

  // Read back, so that both have reached the engine's stores before the test goes on.
  void sign_in() {
    ASSERT_TRUE(devtools_evaluate(devtools_port_,
                                  "document.cookie = 'signed-in=yes; Max-Age=31536000; Path=/', "
                                  "localStorage.setItem('account', 'a-1'), 1"));
    ASSERT_EQ(evaluate_text("document.cookie"), "signed-in=yes");
    ASSERT_EQ(evaluate_text("localStorage.getItem('account')"), "a-1");
  }

  // The program started again, on a new display, shows the panel still signed in.
  void expect_signed_in_after_next_start() {
    ASSERT_NO_FATAL_FAILURE(start_display());
    Launch& next = launch();
    ASSERT_TRUE(wait_until([&] { return printed(next, kNavigated); })) << output(next);
    std::string url = panel_url_in(output(next));
    ASSERT_EQ(url, "http://127.0.0.1:" + std::to_string(port_) + "/");
    ASSERT_TRUE(wait_until([&] { return evaluate_text("location.href") == url; }));
    EXPECT_EQ(evaluate_text("document.cookie"), "signed-in=yes");
    EXPECT_EQ(evaluate_text("localStorage.getItem('account')"), "a-1");
  }

  int port_ = -1;
};

// The end of an X session takes the display away under the running program.
TEST_F(SignInTest, StoredRightBeforeTheDisplayWentAwayIsThereAfterTheNextStart) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(agent_script(), &launched, &window));
  Launch& first = *launched;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  display_->kill_server();
  auto status = wait_for_exit(first);
  ASSERT_TRUE(status) << "the program did not end";
  ASSERT_EQ(describe_status(*status), "exit 101");
  EXPECT_NO_FATAL_FAILURE(expect_signed_in_after_next_start());
}

// The end of a session may also end the program and take the display away at nearly the same
// moment: here the display stops answering as the program hides its windows on the way out (the
// agent ended, so the program ends too), and then goes away. Which of the two the program notices
// first decides only the exit status.
TEST_F(SignInTest, IsKeptWhenTheDisplayGoesAwayOnTheWayOut) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(
      launch_showing_panel(agent_script("term_touch got-sigterm\n", "hang"), &launched, &window));
  Launch& first = *launched;
  ASSERT_NO_FATAL_FAILURE(sign_in());
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);
  display_->freeze_server();
  ASSERT_EQ(::kill(agent->pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return printed(first, "[desktop] Agent 已退出，关闭应用"); }))
      << output(first);
  display_->kill_server();
  auto status = wait_for_exit(first);
  ASSERT_TRUE(status) << "the program did not end";
  std::string how = describe_status(*status);
  EXPECT_TRUE(how == "exit 0" || how == "exit 101") << how;
  EXPECT_NO_FATAL_FAILURE(expect_signed_in_after_next_start());
}

// Everything below root that is neither the data folder and its contents nor one of the other
// paths kept, nor a folder on the way to one of them.
std::vector<std::string> made_outside(const fs::path& root, const fs::path& data,
                                      std::vector<fs::path> kept) {
  kept.push_back(data);
  auto on_the_way = [](const fs::path& p, const fs::path& to) {
    auto rel = to.lexically_relative(p);
    return !rel.empty() && *rel.begin() != "..";
  };
  std::vector<std::string> outside;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (std::find(kept.begin(), kept.end(), p) != kept.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (std::none_of(kept.begin(), kept.end(), [&](const fs::path& k) { return on_the_way(p, k); }))
      outside.push_back(p.string());
  }
  return outside;
}

TEST_F(GuiTest, NothingIsMadeOutsideTheDataFolder) {
  use_home_without_data_home(root_ / "home");
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(serving_agent(), &launched, &window));
  Launch& app = *launched;
  ASSERT_TRUE(devtools_evaluate(devtools_port_, "localStorage.setItem('k', 'v'), 1"));
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_TRUE(fs::exists(agent_dir_ / "webview" / "Local Storage")) << "nothing was stored";
  // The test's own files, and the graphics driver's cache of compiled shaders, which is shared
  // by every program that draws with it.
  std::vector<fs::path> own = {bin_, runtime_dir_, config_home_, data_home_,
                               home_ / ".cache" / "mesa_shader_cache"};
  for (const auto& l : launches_) {
    own.push_back(l.out);
    own.push_back(l.err);
  }
  EXPECT_EQ(made_outside(root_, agent_dir_, own), std::vector<std::string>{});
}

// A relative folder in a base-directory variable is to be ignored: nothing may come of it below
// the folder the program was started from. The web storage still goes to the data folder, and the
// agent still gets the variables as the program was started with them.
TEST_F(GuiTest, RelativeBaseDirectoriesMakeNothingWhereTheProgramWasStarted) {
  use_home_without_data_home(root_ / "home");
  launch_dir_ = root_ / "started-here";
  fs::create_directory(launch_dir_);
  const std::vector<std::string> relative = {
      "XDG_DATA_HOME=data",          "XDG_CONFIG_HOME=config",  "XDG_CACHE_HOME=cache",
      "XDG_STATE_HOME=state",        "XDG_RUNTIME_DIR=runtime", "XDG_DATA_DIRS=share:more",
      "XDG_CONFIG_DIRS=config-dirs",
  };
  for (const std::string& assignment : relative) {
    const size_t eq = assignment.find('=');
    set_env(assignment.substr(0, eq), assignment.substr(eq + 1));
  }
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(serving_agent(), &launched, &window));
  Launch& app = *launched;
  ASSERT_TRUE(devtools_evaluate(devtools_port_, "localStorage.setItem('k', 'v'), 1"));
  auto agent = recorded_agent();
  ASSERT_TRUE(agent);
  const std::string environ_of_agent =
      read_file("/proc/" + std::to_string(agent->pid) + "/environ");
  for (const std::string& assignment : relative) {
    EXPECT_NE(environ_of_agent.find('\0' + assignment + '\0'), std::string::npos)
        << assignment << " did not reach the agent";
  }
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_exit(app)) << "the program did not end";
  EXPECT_TRUE(fs::exists(agent_dir_ / "webview" / "Local Storage")) << "nothing was stored";
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(launch_dir_)) {
    made.push_back(entry.path().lexically_relative(launch_dir_).string());
  }
  EXPECT_EQ(made, std::vector<std::string>{});
}

TEST_F(GuiTest, WebStorageStaysInTheDataFolderUnderAHomeThatIsNotUtf8) {
  use_home_without_data_home(root_ / "home-\xff\xfe");
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(serving_agent(), &launched, &window));
  Launch& app = *launched;
  ASSERT_TRUE(devtools_evaluate(devtools_port_, "localStorage.setItem('k', 'v'), 1"));
  ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for_exit(app)) << "the program did not end";
  EXPECT_TRUE(fs::exists(agent_dir_ / "webview" / "Local Storage")) << "nothing was stored here";
  // Nowhere else: not under a name of the home folder read with replacement characters.
  std::vector<std::string> stores;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.path().filename() == "Local Storage") stores.push_back(entry.path());
  }
  EXPECT_EQ(stores, std::vector<std::string>{(agent_dir_ / "webview" / "Local Storage").string()});
}

}  // namespace
}  // namespace bx::guitest
