// The supervisor against real agent processes (the fake agent), on the headless platform.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "context/icons.h"
#include "harness.h"
#include "platform/text.h"
#include "supervisor/launch.h"
#include "supervisor/output.h"
#include "supervisor/page.h"
#include "tests/support/required_tool.h"

namespace bx::testing {
namespace {

using Supervisor = SupervisorHarness;

TEST_F(Supervisor, StartsAgentWithItsCommandLineConfigAndWorkingDirectory) {
  install_agent(bundled_agent());
  script("record\nout listening on http://127.0.0.1:8080/panel\nexit 0");
  run_supervisor();

  auto argv = split_lines(read_file(run_record(1)));
  std::vector<std::string> expected = {bundled_agent().string(),
                                       "--config",
                                       (data_ / "config.json").string(),
                                       "--gui",
                                       "--gui-no-browser",
                                       "--stdout-status",
                                       "--watch-stdin-close",
                                       "--upgrade-target",
                                       (data_ / "bin" / "brelnovax-agent").string(),
                                       "cwd=" + data_.string()};
  argv.pop_back();  // pid
  EXPECT_EQ(argv, expected);

  EXPECT_EQ(read_file(data_ / "config.json"), DEFAULT_AGENT_CONFIG);
  EXPECT_EQ(DEFAULT_AGENT_CONFIG.size(), 165 + 2 * std::string("frp.brelnovax.com").size());
  EXPECT_EQ(fs::status(data_ / "config.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Stage text first, then the navigation; the clean end after the panel closes the shell.
  ASSERT_FALSE(scripts().empty());
  EXPECT_EQ(scripts()[0],
            "{ let el = document.getElementById('stage-text'); if (el) el.textContent = "
            "\"正在启动 Agent…\"; }");
  EXPECT_TRUE(contains(calls(), "navigate main: http://127.0.0.1:8080/panel"));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_EQ(output(), (std::vector<std::string>{
                          "[agent] listening on http://127.0.0.1:8080/panel",
                          "[desktop] 面板 URL: http://127.0.0.1:8080/panel",
                          "[desktop] 导航到控制面板...",
                          "[desktop] 导航已提交",
                          "[desktop] Agent 已退出，关闭应用",
                      }));
  EXPECT_TRUE(reaped(recorded_pid(1)));
}

TEST_F(Supervisor, ExistingConfigKeepsItsBytesButBecomesPrivate) {
  install_agent(bundled_agent());
  fs::create_directories(data_);
  write_file(data_ / "config.json", "{\"mine\": true}");
  fs::permissions(data_ / "config.json", fs::perms::all);
  script("exit 3");
  run_supervisor();
  EXPECT_EQ(read_file(data_ / "config.json"), "{\"mine\": true}");
  EXPECT_EQ(fs::status(data_ / "config.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Supervisor, PrefersTheUpgradedCopyThenTheBundleThenItsResourcesFolder) {
  struct Case {
    std::vector<fs::path> installed;
    fs::path chosen;
  };
  const fs::path upgraded = data_ / "bin" / "brelnovax-agent";
  const fs::path nested = resources_ / "resources" / "brelnovax-agent";
  for (const Case& c : std::vector<Case>{{{upgraded, bundled_agent(), nested}, upgraded},
                                         {{bundled_agent(), nested}, bundled_agent()},
                                         {{nested}, nested}}) {
    fs::remove_all(data_);
    fs::remove_all(resources_);
    for (const auto& p : c.installed) install_agent(p);
    script("record\nexit 1");
    ASSERT_EQ(locate_agent_executable(app_), c.chosen);
  }
}

// The upgraded copy runs as the user with the agent's configuration: one that another account
// could have put there or changed is passed over for the bundled one, with a line that says why.
TEST_F(Supervisor, UpgradedCopyThatAnotherAccountCouldChangeIsPassedOver) {
  constexpr uid_t kNobody = 65534;
  const fs::path bin = data_ / "bin";
  const fs::path upgraded = bin / "brelnovax-agent";
  const std::string skipped = "[desktop] 跳过升级后的 Agent " + upgraded.string() + ": ";
  struct Case {
    const char* name;
    std::function<void()> spoil;  // run on a private bin/ holding a private copy
    std::string why;              // empty: the upgraded copy is used
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"private", [] {}, ""},
      {"only the user may change it, others may run it",
       [&] {
         fs::permissions(bin, fs::perms(0755));
         fs::permissions(upgraded, fs::perms(0555));
       },
       ""},
      {"bin/ writable by the group", [&] { fs::permissions(bin, fs::perms(0770)); },
       "其他账户可以写入文件夹 " + bin.string()},
      {"bin/ writable by everyone", [&] { fs::permissions(bin, fs::perms(0777)); },
       "其他账户可以写入文件夹 " + bin.string()},
      {"the copy writable by the group", [&] { fs::permissions(upgraded, fs::perms(0775)); },
       "其他账户可以写入它"},
      {"the copy writable by everyone", [&] { fs::permissions(upgraded, fs::perms(0757)); },
       "其他账户可以写入它"},
      {"not a regular file",
       [&] {
         fs::remove(upgraded);
         fs::create_directory(upgraded);
         fs::permissions(upgraded, fs::perms(0700));
       },
       "它不是普通文件"},
      {"bin/ of another account", [&] { ASSERT_EQ(::chown(bin.c_str(), kNobody, kNobody), 0); },
       "文件夹 " + bin.string() + " 属于其他账户（uid 65534）", true},
      {"the copy of another account",
       [&] { ASSERT_EQ(::chown(upgraded.c_str(), kNobody, kNobody), 0); },
       "它属于其他账户（uid 65534）", true},
  };
  install_agent(bundled_agent());
  size_t lines_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      if (::bx::test::missing_tools_fail()) ADD_FAILURE() << "needs root to be another account";
      continue;
    }
    fs::remove_all(bin);
    install_agent(upgraded);
    fs::permissions(bin, fs::perms(0700));
    fs::permissions(upgraded, fs::perms(0700));
    c.spoil();
    const auto chosen = locate_agent_executable(app_);
    const auto lines = output();
    const std::vector<std::string> printed(lines.begin() + static_cast<long>(lines_before),
                                           lines.end());
    lines_before = lines.size();
    if (c.why.empty()) {
      EXPECT_EQ(chosen, upgraded);
      EXPECT_EQ(printed, std::vector<std::string>{});
    } else {
      EXPECT_EQ(chosen, bundled_agent());
      EXPECT_EQ(printed, std::vector<std::string>{skipped + c.why});
    }
  }
  EXPECT_TRUE(error_pages().empty());
}

TEST_F(Supervisor, MissingExecutableShowsBothBundlePaths) {
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page(
                               "未找到 Agent 二进制：" + bundled_agent().string() + "（或 " +
                               (resources_ / "resources" / "brelnovax-agent").string() + "）")});
  EXPECT_TRUE(output().empty());
  EXPECT_FALSE(app_->exit_code());
}

TEST_F(Supervisor, ResourceFolderFailureIsShownAsAnErrorPage) {
  app_->set_resource_dir(error("no resource folder here"));
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("no resource folder here")});
}

TEST_F(Supervisor, UnavailableHomeSkipsTheUpgradedCopyAndFailsAtTheConfig) {
  install_agent(bundled_agent());
  app_->set_data_dir(error("the home folder could not be determined"));
  run_supervisor();
  // The stage text was set before the failure, and the failure is printed and shown once.
  EXPECT_NE(scripts().at(0).find("stage-text"), std::string::npos);
  EXPECT_EQ(output(), std::vector<std::string>{
                          "[desktop] Agent 启动失败: the home folder could not be determined"});
  EXPECT_EQ(error_pages(),
            std::vector<std::string>{page("the home folder could not be determined")});
}

TEST_F(Supervisor, FileSystemFailuresBeforeTheStartCarryTheSystemText) {
  install_agent(bundled_agent());
  // The data folder's parent is a file: the folder cannot be made.
  write_file(tmp_.path() / "plain-file", "x");
  app_->set_data_dir(tmp_.path() / "plain-file" / "data");
  run_supervisor();
  EXPECT_EQ(output(),
            std::vector<std::string>{"[desktop] Agent 启动失败: Not a directory (os error 20)"});
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("Not a directory (os error 20)")});
}

TEST_F(Supervisor, ConfigThatCannotBeWrittenFailsWithTheSystemText) {
  install_agent(bundled_agent());
  // A dangling link: the status query fails, and so does the write through it (even for root).
  fs::create_directories(data_);
  fs::create_symlink(data_ / "missing" / "config.json", data_ / "config.json");
  run_supervisor();
  EXPECT_EQ(output(), std::vector<std::string>{
                          "[desktop] Agent 启动失败: No such file or directory (os error 2)"});
  EXPECT_EQ(error_pages(),
            std::vector<std::string>{page("No such file or directory (os error 2)")});
}

TEST_F(Supervisor, DataFolderAndConfigAreMadePrivateToTheUser) {
  // Under the usual mask, folders and files made with the default modes are readable by all.
  const mode_t old_mask = ::umask(022);
  const fs::path home = tmp_.path() / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::perms(0755));
  const fs::path dir = home / ".local" / "share" / "com.example";
  app_->set_data_dir(dir);
  auto made = prepare_agent_config(app_);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error().text;
  EXPECT_EQ(*made, dir / "config.json");
  EXPECT_EQ(read_file(dir / "config.json"), DEFAULT_AGENT_CONFIG);
  struct Entry {
    fs::path path;
    fs::perms mode;
  };
  for (const Entry& e : std::vector<Entry>{{home, fs::perms(0755)},  // was there: left alone
                                           {home / ".local", fs::perms(0700)},
                                           {home / ".local" / "share", fs::perms(0700)},
                                           {dir, fs::perms(0700)},
                                           {dir / "config.json", fs::perms(0600)}}) {
    EXPECT_EQ(fs::status(e.path).permissions(), e.mode) << e.path;
  }

  // A link to an existing file is followed: the file is not written, only made private.
  const fs::path elsewhere = tmp_.path() / "elsewhere.json";
  write_file(elsewhere, "{\"kept\": 1}");
  fs::permissions(elsewhere, fs::perms(0644));
  fs::remove(dir / "config.json");
  fs::create_symlink(elsewhere, dir / "config.json");
  ASSERT_TRUE(prepare_agent_config(app_).ok());
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(read_file(elsewhere), "{\"kept\": 1}");
  EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0600));
}

TEST_F(Supervisor, DataFolderOpenToOthersIsClosedAndOneOfAnotherAccountRefused) {
  install_agent(bundled_agent());
  script("record\nexit 3");
  fs::permissions(data_, fs::perms::all);
  run_supervisor();
  EXPECT_EQ(fs::status(data_).permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::exists(run_record(1)));

  if (::geteuid() != 0) BX_SKIP_WITHOUT_TOOL("root, to make a folder of another account");
  const fs::path theirs = tmp_.path() / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::all);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  app_->set_data_dir(theirs);
  run_supervisor();
  const std::string why = "the folder belongs to another account (uid 65534)";
  EXPECT_EQ(output().back(), "[desktop] Agent 启动失败: " + why);
  EXPECT_EQ(error_pages().back(), page(why));
  EXPECT_TRUE(fs::is_empty(theirs)) << "something was written into another account's folder";
  EXPECT_EQ(fs::status(theirs).permissions(), fs::perms::all);
}

TEST_F(Supervisor, ConfigThatIsADirectoryIsLeftAloneAndTheAgentStillStarts) {
  install_agent(bundled_agent());
  fs::create_directories(data_ / "config.json");
  script("record\nexit 5");
  run_supervisor();
  EXPECT_TRUE(fs::is_directory(data_ / "config.json"));
  EXPECT_TRUE(fs::exists(run_record(1)));
}

TEST_F(Supervisor, CandidateThatCannotBeExecutedEndsInTheStartErrorPage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string text;
  };
  std::vector<Case> cases = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); },
       "Permission denied (os error 13)"},
      {"no execute bit",
       [](const fs::path& p) {
         write_file(p, "#!/bin/sh\nexit 0\n");
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       "Permission denied (os error 13)"},
      {"not a program",
       [](const fs::path& p) {
         write_file(p, "just text\n");
         fs::permissions(p, fs::perms::owner_all);
       },
       "Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundled_agent());
    c.make(bundled_agent());
    size_t before = error_pages().size();
    run_supervisor();
    auto pages = error_pages();
    ASSERT_EQ(pages.size(), before + 1);
    EXPECT_EQ(pages.back(), page("无法启动 " + bundled_agent().string() + "：" + c.text));
  }
  EXPECT_TRUE(output().empty());
}

TEST_F(Supervisor, StatusLinesUpdateTheSharedStatusAndTheTrayOnTheMainThread) {
  install_agent(bundled_agent());
  script(
      "out AGENT_STATUS: {\"agentVersion\":\"1.2.3\",\"registered\":true,\"frpcRunning\":true,"
      "\"tunnelCount\":3}\n"
      "out http://127.0.0.1:9/\n"
      "out AGENT_STATUS: {\"registered\":true,\"frpcRunning\":false}\n"
      "exit 0");
  run_supervisor();
  std::vector<std::string> tray_calls;
  for (const auto& c : calls()) {
    if (c.rfind("tray main-tray ", 0) == 0 && c != "tray main-tray create") tray_calls.push_back(c);
  }
  EXPECT_EQ(tray_calls, (std::vector<std::string>{
                            "tray main-tray tooltip: Brelnovax FRP — 已登录，frpc 运行中（隧道 3）",
                            "tray main-tray icon: 32x32",
                            "tray main-tray tooltip: Brelnovax FRP — 已登录，frpc 已停止（隧道 0）",
                            "tray main-tray icon: 32x32",
                        }));
  EXPECT_EQ(app_->thread_violations(), 0);
  // The last record replaced the first whole: the version is gone.
  EXPECT_EQ(status(), (AgentStatus{std::nullopt, true, false, std::nullopt}));
  auto stopped = decode_png(TRAY_ICON_FRPC_STOPPED);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(tray_->icon()->rgba, stopped->rgba);
}

TEST_F(Supervisor, OnlyTheFirstParsableAddressIsTaken) {
  install_agent(bundled_agent());
  script(
      "out see http://\n"
      "out AGENT_STATUS: {\"note\":\"http://127.0.0.1:1/not-this\"}\n"
      "out panel at https://a.example/x then http://127.0.0.1:2/first   \n"
      "out http://127.0.0.1:3/second\n"
      "exit 0");
  run_supervisor();
  std::vector<std::string> navigations;
  for (const auto& c : calls()) {
    if (c.rfind("navigate ", 0) == 0) navigations.push_back(c);
  }
  EXPECT_EQ(navigations, std::vector<std::string>{"navigate main: http://127.0.0.1:2/first"});
  auto out = output();
  EXPECT_TRUE(contains(out, "[desktop] 面板 URL: http://"));
  EXPECT_TRUE(contains(out, "[desktop] 面板 URL: http://127.0.0.1:2/first"));
  EXPECT_FALSE(contains(out, "[desktop] 面板 URL: http://127.0.0.1:3/second"));
  EXPECT_EQ(std::count_if(
                out.begin(), out.end(),
                [](const std::string& l) { return l.rfind("[desktop] URL 解析失败: ", 0) == 0; }),
            1);
}

TEST_F(Supervisor, WithoutAWindowTheAddressStillCountsAndTheEndClosesTheShell) {
  install_agent(bundled_agent());
  app_->destroy_window("main");
  script("out http://127.0.0.1:4/\nout http://127.0.0.1:5/\nexit 0");
  run_supervisor();
  auto out = output();
  EXPECT_EQ(std::count(out.begin(), out.end(), "[desktop] 找不到 main 窗口"), 1);
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(Supervisor, FailedNavigationIsLoggedAndShown) {
  install_agent(bundled_agent());
  window_->fail_navigation("web view is gone");
  script("out http://127.0.0.1:6/\nexit 7");
  run_supervisor();
  auto out = output();
  EXPECT_TRUE(contains(out, "[desktop] 导航失败: web view is gone"));
  auto pages = error_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], page("无法打开控制面板：web view is gone"));
}

// How a run ends decides what the shell does; exit statuses are seen before and after a panel
// address was accepted.
TEST_F(Supervisor, EndOfTheAgentDecidesBetweenQuitAndErrorPage) {
  struct Case {
    const char* name;
    std::string script;
    bool quits;
    bool abnormal_line;
  };
  const std::string panel = "out http://127.0.0.1:7/\n";
  std::vector<Case> cases = {
      {"0 after panel", panel + "exit 0", true, false},
      {"0 before panel", "err boom\nexit 0", false, false},
      {"3 after panel", panel + "err boom\nexit 3", false, true},
      {"3 before panel", "err boom\nexit 3", false, false},
      {"signal after panel", panel + "err boom\nsignal 9", false, true},
      {"signal before panel", "err boom\nsignal 15", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    app_->set_data_dir(dir.path());
    data_ = dir.path();
    install_agent(bundled_agent());
    script(c.script);
    size_t pages_before = error_pages().size();
    ::ftruncate(output_fd_, 0);
    ::lseek(output_fd_, 0, SEEK_SET);
    run_supervisor();
    auto out = output();
    EXPECT_EQ(contains(out, "[desktop] Agent 已退出，关闭应用"), c.quits);
    EXPECT_EQ(contains(out, "[desktop] Agent 异常退出，保留窗口显示错误"), c.abnormal_line);
    auto pages = error_pages();
    if (c.quits) {
      EXPECT_EQ(pages.size(), pages_before);
    } else {
      ASSERT_EQ(pages.size(), pages_before + 1);
      EXPECT_EQ(pages.back(), page("boom"));
    }
  }
}

TEST_F(Supervisor, UpgradeExitStartsTheUpgradedCopyWithANewDeadlineAndMode) {
  install_agent(bundled_agent());
  // A run that lasted a while is followed by an immediate restart, never by the long delay.
  set_timings({.start_timeout = 1s,
               .stop_grace = 300ms,
               .stop_poll_interval = 10ms,
               .upgrade_quick_run = 1s,
               .upgrade_first_delay = 600s});
  // The first agent reports, shows its panel, installs its successor, loosens config.json and
  // ends with 42 after longer than one deadline; the second needs most of a fresh deadline.
  script(
      "record\nout AGENT_STATUS: {\"agentVersion\":\"1\",\"registered\":true}\n"
      "out http://127.0.0.1:8/one\ninstall_upgrade\nwrite_config kept\nsleep 1200\nexit 42",
      1);
  script("record\nsleep 600\nout http://127.0.0.1:8/two\nexit 0", 2);
  run_supervisor();

  EXPECT_TRUE(contains(output(), "[desktop] Agent 升级完成，重新启动新版本"));
  EXPECT_EQ(split_lines(read_file(run_record(1))).at(0), bundled_agent().string());
  EXPECT_EQ(split_lines(read_file(run_record(2))).at(0),
            (data_ / "bin" / "brelnovax-agent").string());
  EXPECT_EQ(read_file(data_ / "config.json"), "kept");
  EXPECT_EQ(fs::status(data_ / "config.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> navigations, stages;
  for (const auto& c : calls()) {
    if (c.rfind("navigate ", 0) == 0) navigations.push_back(c);
  }
  for (const auto& s : scripts()) {
    if (s.find("stage-text") != std::string::npos) stages.push_back(s);
  }
  EXPECT_EQ(navigations, (std::vector<std::string>{"navigate main: http://127.0.0.1:8/one",
                                                   "navigate main: http://127.0.0.1:8/two"}));
  EXPECT_EQ(stages.size(), 2u);
  EXPECT_EQ(app_->exit_code(), 0);
  // The status survives the restart until the new agent reports.
  EXPECT_EQ(status().agent_version, "1");
  EXPECT_TRUE(reaped(recorded_pid(1)));
  EXPECT_TRUE(reaped(recorded_pid(2)));
}

TEST_F(Supervisor, UpgradeInstalledUnderAUmaskThatLetsTheGroupWriteIsStillStarted) {
  install_agent(bundled_agent());
  // Many desktops give their users the mask 002: the agent makes bin/ writable by the group.
  ::umask(002);
  script("record\ninstall_upgrade\nexit 42", 1);
  script("record\nout http://127.0.0.1:8/two\nexit 0", 2);
  run_supervisor();
  EXPECT_EQ(split_lines(read_file(run_record(2))).at(0),
            (data_ / "bin" / "brelnovax-agent").string());
  for (const auto& line : output()) EXPECT_EQ(line.find("跳过升级后的 Agent"), std::string::npos);
  EXPECT_EQ(fs::status(data_ / "bin").permissions() & fs::perms(0022), fs::perms::none);
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(reaped(recorded_pid(1)));
  EXPECT_TRUE(reaped(recorded_pid(2)));
}

TEST_F(Supervisor, NoAddressWithinTheDeadlineKillsTheAgentAndShowsTheTail) {
  install_agent(bundled_agent());
  set_timings({.start_timeout = 300ms, .stop_grace = 300ms, .stop_poll_interval = 10ms});
  // Lines that keep coming do not extend the deadline.
  std::string s = "record\nerr first problem\nerr second problem\n";
  for (int i = 0; i < 100; ++i) s += "out still starting\nsleep 10\n";
  script(s + "out http://127.0.0.1:9/too-late\nhang");
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("first problem\nsecond problem")});
  EXPECT_FALSE(contains(output(), "[desktop] 面板 URL: http://127.0.0.1:9/too-late"));
  EXPECT_TRUE(reaped(recorded_pid(1)));
}

TEST_F(Supervisor, LinesThatArriveTogetherStillMeetTheDeadlineOneByOne) {
  install_agent(bundled_agent());
  const auto timeout = 300ms;
  set_timings({.start_timeout = timeout, .stop_grace = 300ms, .stop_poll_interval = 10ms});
  // One write: a status line, whose tray update waits for the busy main thread past the
  // deadline, then an address that came in time but is handled too late.
  script("raw AGENT_STATUS: {\"agentVersion\":\"1\"}\\nhttp://127.0.0.1:14/\\n\nhang");
  app_->post([&] {
    // Busy until the status was taken (its tray update now waits for this thread), then for as
    // long as the deadline, which was set before the status was read, can still be ahead.
    auto applied = [&] { return agent_status_state(app_).lock()->agent_version == "1"; };
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!applied() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(applied());
    const auto past_the_deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < past_the_deadline) std::this_thread::sleep_for(1ms);
  });
  run_supervisor();
  EXPECT_FALSE(contains(calls(), "navigate main: http://127.0.0.1:14/"));
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("Agent 进程已退出，请重新打开应用。")});
}

TEST_F(Supervisor, SilentAgentIsKilledAtTheDeadlineWithTheDefaultText) {
  install_agent(bundled_agent());
  set_timings({.start_timeout = 200ms, .stop_grace = 300ms, .stop_poll_interval = 10ms});
  script("hang");
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("Agent 进程已退出，请重新打开应用。")});
}

TEST_F(Supervisor, ErrorPageShowsTheLastThirtyStandardErrorLines) {
  install_agent(bundled_agent());
  script("errlines 31\nexit 1");
  run_supervisor();
  std::string expected;
  for (int i = 2; i <= 31; ++i)
    expected += (i > 2 ? "\n" : "") + ("stderr line " + std::to_string(i));
  EXPECT_EQ(error_pages(), std::vector<std::string>{page(expected)});
}

// The user put the window away: a failure of the agent replaces its page, but neither brings it
// back nor takes the focus.
TEST_F(Supervisor, ErrorPageNeitherShowsNorFocusesAHiddenWindow) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no agent to start
    bool minimized;
  };
  const Case cases[] = {
      {"fails at its start", "err boom\nexit 3", false},
      {"fails after its panel", "out http://127.0.0.1:8/\nerr boom\nexit 3", false},
      {"is missing", nullptr, false},
      {"fails at its start, window minimized", "err boom\nexit 3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.script != nullptr) {
      install_agent(bundled_agent());
      script(c.script);
    } else {
      fs::remove(bundled_agent());
    }
    if (c.minimized) window_->minimize();
    ASSERT_TRUE(window_->hide());
    app_->run_for(0ms);
    size_t hidden_at = calls().size();
    run_supervisor();
    ASSERT_EQ(error_pages().size(), 1u);
    std::vector<std::string> window_calls;
    auto all = calls();
    for (size_t i = hidden_at; i < all.size(); ++i) {
      if (all[i].rfind("window main ", 0) == 0) window_calls.push_back(all[i]);
    }
    EXPECT_EQ(window_calls, std::vector<std::string>{});
    EXPECT_FALSE(window_->visible());
    EXPECT_FALSE(window_->focused());
    EXPECT_EQ(window_->minimized(), c.minimized);
  }
}

TEST_F(Supervisor, LinesThatAreNotUtf8AreEchoedButNeitherActedOnNorTheEndOfTheOutput) {
  install_agent(bundled_agent());
  // Before the panel: a bad line's address and status are ignored. After it: reading goes on, so
  // a later status still applies, and the agent's own clean end closes the shell.
  script(
      "record\nout before\nout bad \\xff byte http://127.0.0.1:10/\n"
      "out AGENT_STATUS: {\"registered\":true,\"agentVersion\":\"\\xe9\"}\n"
      "out http://127.0.0.1:11/\nout caf\\xe9.txt \\xc3\\x28 \\xe2\\x82\n"
      "out AGENT_STATUS: {\"agentVersion\":\"after\"}\nexit 0");
  run_supervisor();
  auto out = output();
  EXPECT_TRUE(contains(out, "[agent] bad \uFFFD byte http://127.0.0.1:10/"));
  EXPECT_TRUE(contains(out, "[agent] caf\uFFFD.txt \uFFFD( \uFFFD"));
  EXPECT_FALSE(contains(out, "[desktop] 面板 URL: http://127.0.0.1:10/"));
  std::vector<std::string> navigations;
  for (const auto& c : calls()) {
    if (c.rfind("navigate ", 0) == 0) navigations.push_back(c);
  }
  EXPECT_EQ(navigations, std::vector<std::string>{"navigate main: http://127.0.0.1:11/"});
  EXPECT_EQ(status().agent_version, "after");
  EXPECT_TRUE(contains(out, "[desktop] Agent 已退出，关闭应用"));
  EXPECT_TRUE(error_pages().empty());
  EXPECT_TRUE(reaped(recorded_pid(1)));
}

TEST_F(Supervisor, StandardErrorSkipsInvalidLinesAndLinesKeepTheirOwnCarriageReturns) {
  install_agent(bundled_agent());
  script("err one\\r\nerr bad \\xc3\\x28\nerr two\\rthree\nraw no line feed at the end\\r");
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("one\ntwo\rthree")});
  EXPECT_EQ(output(), std::vector<std::string>{"[agent] no line feed at the end\r"});
}

TEST_F(Supervisor, FloodOfOutputReachesStandardOutputWhole) {
  install_agent(bundled_agent());
  // Hundreds of MB of 100-byte lines (less under the slower sanitizer builds); the shell's own
  // output goes to a file.
#ifdef BX_SANITIZED
  const unsigned long long bytes = 50'000'000;
#else
  const unsigned long long bytes = 300'000'000;
#endif
  script("out http://127.0.0.1:13/\nflood " + std::to_string(bytes) + "\nexit 0");
  run_supervisor(300s);
  const unsigned long long panel_lines = std::string(
                                             "[agent] http://127.0.0.1:13/\n"
                                             "[desktop] 面板 URL: http://127.0.0.1:13/\n"
                                             "[desktop] 导航到控制面板...\n"
                                             "[desktop] 导航已提交\n"
                                             "[desktop] Agent 已退出，关闭应用\n")
                                             .size();
  ASSERT_TRUE(console::flush_and_wait(60s));
  EXPECT_EQ(fs::file_size(output_path_), panel_lines + bytes / 100 * 108);
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(Supervisor, LinesReachStandardOutputWhileTheAgentPauses) {
  install_agent(bundled_agent());
  set_timings({.start_timeout = 60s, .stop_grace = 300ms, .stop_poll_interval = 10ms});
  // Exactly one read buffer's worth (8,192 bytes) of whole lines, then silence: nothing may be
  // held back waiting for more.
  script("record\nflood 8100\nout " + std::string(91, 'y') + "\nhang");
  start_agent_thread();
  // Read as written, without asking the console to flush: the supervisor must do that itself.
  auto echoed = [&] { return split_lines(read_file(output_path_)).size(); };
  EXPECT_TRUE(app_->run_until([&] { return echoed() == 82; }, 20s)) << echoed() << " lines";
  EXPECT_FALSE(agent_thread_done());  // the agent is still running
  stop_stored_agent(app_);
  join_agent_thread(10s);
}

// Once the output has ended, the closed standard input is what asks the agent to go: an agent
// that waits for it ends on it, without a signal and without the shell's quit.
TEST_F(Supervisor, AgentThatWaitsForItsInputAfterItsOutputEndedIsLetGo) {
  install_agent(bundled_agent());
  // Neither SIGTERM nor, within this test's time, SIGKILL can be what ends it.
  set_timings({.start_timeout = 2s, .stop_grace = 600s, .stop_poll_interval = 10ms});
  script(
      "record\nout http://127.0.0.1:13/\nignore_term\nclose_out\nwait_stdin\n"
      "touch ended-on-input\nexit 0");
  start_agent_thread();
  bool ended_alone = app_->run_until([&] { return agent_thread_done(); }, 20s);
  if (!ended_alone) {
    // Let go of it before failing: the stop closes the input too.
    stop_stored_agent(app_);
  }
  ASSERT_TRUE(join_agent_thread(20s));
  EXPECT_TRUE(ended_alone) << "the agent was left waiting for its input";
  EXPECT_TRUE(fs::exists(data_ / "ended-on-input"));
  EXPECT_TRUE(contains(output(), "[desktop] Agent 已退出，关闭应用"));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(reaped(recorded_pid(1)));
}

TEST_F(Supervisor, StopDuringTheFinalWaitStillReachesAnAgentThatLivesOn) {
  install_agent(bundled_agent());
  // The agent closes its output after the panel, ignores SIGTERM and its closed standard input.
  script("record\nout http://127.0.0.1:11/\nignore_term\nclose_out\nhang");
  start_agent_thread();
  // Wait until the supervisor is in its final wait: the panel was taken, the output has ended,
  // and it closed the agent's standard input, the first thing it does there.
  ASSERT_TRUE(app_->run_until(
      [&] {
        return recorded_pid(1) > 0 && contains(calls(), "navigate main: http://127.0.0.1:11/");
      },
      10s));
  const pid_t agent = recorded_pid(1);
  ASSERT_TRUE(app_->run_until([&] { return !holds_input_of(::getpid(), agent); }, 10s))
      << "the supervisor never began its final wait";
  auto started = std::chrono::steady_clock::now();
  stop_stored_agent(app_);  // on the main thread, as the quit item does
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 5s) << "the stop waited behind the supervisor";
  ASSERT_TRUE(join_agent_thread(10s));
  app_->run_for(0ms);
  int raw = 0;
  ASSERT_EQ(::waitpid(agent, &raw, 0), agent);  // the SIGKILL after the grace left it unreaped
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
  // No status was collected: with the panel seen, the shell closes.
  EXPECT_TRUE(contains(output(), "[desktop] Agent 已退出，关闭应用"));
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(Supervisor, GracefulStopEndsEveryKindOfAgent) {
  struct Case {
    const char* name;
    std::string script;
    bool exits_on_term;
  };
  std::vector<Case> cases = {
      {"exits on SIGTERM", "record\nhang", true},
      {"ignores SIGTERM", "ignore_term\nrecord\nhang", false},
      {"already gone", "record\nexit 6", true},
  };
  install_agent(bundled_agent());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_ / "fake-agent-runs");
    fs::remove(run_record(1));
    script(c.script);
    auto config = prepare_agent_config(app_);
    ASSERT_TRUE(config.ok());
    auto started = start_agent_process(app_, bundled_agent(), *config);
    ASSERT_TRUE(started.ok() && started->has_value());
    AgentChild child = std::move((*started)->child);
    for (int i = 0; i < 1000 && !fs::exists(run_record(1)); ++i) std::this_thread::sleep_for(1ms);
    if (std::string(c.name) == "already gone")
      ::waitid(P_PID, child.pid, nullptr, WEXITED | WNOWAIT);
    stop_agent_child(child, {.start_timeout = 1s, .stop_grace = 200ms, .stop_poll_interval = 5ms});
    EXPECT_FALSE(child.stdin_pipe.valid());
    if (c.exits_on_term) {
      ASSERT_TRUE(child.exit_status.has_value());
    } else {
      // Killed after the grace, and not waited for.
      EXPECT_FALSE(child.exit_status.has_value());
      int raw = 0;
      ASSERT_EQ(::waitpid(child.pid, &raw, 0), child.pid);
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
    }
  }
}

// The helpers that an agent started in its process group (a tunnel, for one) end with an agent
// that had to be killed; the polite part of the stop still reaches the agent alone.
TEST_F(Supervisor, KilledAgentTakesTheHelpersInItsProcessGroupWithIt) {
  install_agent(bundled_agent());
  script("ignore_term\nrecord\nhelper helper-pid\nhang");
  auto config = prepare_agent_config(app_);
  ASSERT_TRUE(config.ok());
  auto started = start_agent_process(app_, bundled_agent(), *config);
  ASSERT_TRUE(started.ok() && started->has_value());
  AgentChild child = std::move((*started)->child);
  ASSERT_TRUE(app_->run_until([&] { return fs::exists(data_ / "helper-pid"); }, 10s));
  ProcessWatch helper(std::stoi(read_file(data_ / "helper-pid")));
  ASSERT_TRUE(helper.watching());

  stop_agent_child(child, {.start_timeout = 1s, .stop_grace = 200ms, .stop_poll_interval = 5ms});
  EXPECT_FALSE(child.exit_status.has_value());
  int raw = 0;
  ASSERT_EQ(::waitpid(child.pid, &raw, 0), child.pid);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
  EXPECT_TRUE(helper.ends_within(10s)) << "the agent's helper outlived the stop";
  EXPECT_FALSE(fs::exists(data_ / "helper-pid.term")) << "SIGTERM reached more than the agent";
}

TEST_F(Supervisor, AgentKilledAtTheDeadlineTakesTheHelpersInItsProcessGroupWithIt) {
  install_agent(bundled_agent());
  set_timings({.start_timeout = 2s, .stop_grace = 300ms, .stop_poll_interval = 10ms});
  script("record\nhelper helper-pid\nhang");
  run_supervisor();
  EXPECT_EQ(error_pages(), std::vector<std::string>{page("Agent 进程已退出，请重新打开应用。")});
  ASSERT_TRUE(fs::exists(data_ / "helper-pid"));
  ProcessWatch helper(std::stoi(read_file(data_ / "helper-pid")));
  EXPECT_TRUE(!helper.watching() || helper.ends_within(10s)) << "the agent's helper outlived it";
  EXPECT_TRUE(reaped(recorded_pid(1)));
}

// The stop asks with the closed input first: an agent that ends on it is not killed, however
// long the grace (this one's would outlast the test's limit).
TEST_F(Supervisor, StopEndsAnAgentThatWaitsForItsInputWithoutASignal) {
  install_agent(bundled_agent());
  script("ignore_term\nrecord\nwait_stdin\ntouch ended-on-input\nexit 0");
  auto config = prepare_agent_config(app_);
  ASSERT_TRUE(config.ok());
  auto started = start_agent_process(app_, bundled_agent(), *config);
  ASSERT_TRUE(started.ok() && started->has_value());
  AgentChild child = std::move((*started)->child);
  ASSERT_TRUE(app_->run_until([&] { return fs::exists(run_record(1)); }, 10s));
  stop_agent_child(child, {.start_timeout = 1s, .stop_grace = 20s, .stop_poll_interval = 5ms});
  ASSERT_TRUE(child.exit_status.has_value()) << "the stop did not see it end";
  EXPECT_TRUE(WIFEXITED(*child.exit_status) && WEXITSTATUS(*child.exit_status) == 0);
  EXPECT_TRUE(fs::exists(data_ / "ended-on-input"));
}

TEST_F(Supervisor, StopOfAnAgentThatAlreadyEndedDoesNotSleep) {
  install_agent(bundled_agent());
  script("record\nexit 0");
  auto config = prepare_agent_config(app_);
  auto started = start_agent_process(app_, bundled_agent(), *config);
  ASSERT_TRUE(started.ok() && started->has_value());
  AgentChild child = std::move((*started)->child);
  ::waitid(P_PID, child.pid, nullptr, WEXITED | WNOWAIT);  // ended, not yet reaped
  auto begin = std::chrono::steady_clock::now();
  stop_agent_child(child, {.start_timeout = 1s, .stop_grace = 60s, .stop_poll_interval = 30s});
  // A sleep would have lasted thirty seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_TRUE(child.exit_status.has_value());
  EXPECT_EQ(*child.exit_status, 0);
}

TEST_F(Supervisor, StopStoredAgentTakesTheChildOnceAndSkipsMissingOrPoisonedState) {
  install_agent(bundled_agent());
  script("record\nhang");
  auto config = prepare_agent_config(app_);
  auto started = start_agent_process(app_, bundled_agent(), *config);
  ASSERT_TRUE(started.ok() && started->has_value());
  auto& process = app_->states().get<AgentProcess>("AgentProcess");
  process.lock()->child = std::move((*started)->child);
  stop_stored_agent(app_);
  EXPECT_FALSE(process.lock()->child.has_value());
  stop_stored_agent(app_);  // finds nothing, does nothing

  // A poisoned mark is skipped: the child stays where it is.
  AgentChild unrelated;
  unrelated.pid = 999999;
  process.lock()->child = std::move(unrelated);
  try {
    auto lock = process.lock();
    fatal("a thread died holding the lock");
  } catch (const FatalError&) {
  }
  ASSERT_TRUE(process.poisoned());
  stop_stored_agent(app_);
  EXPECT_TRUE(process.lock()->child.has_value());

  auto bare = headless::HeadlessApp::create();
  stop_stored_agent(bare);  // never registered
}

TEST_F(Supervisor, FatalErrorsEndOnlyTheAgentThread) {
  install_agent(bundled_agent());
  script("out AGENT_STATUS: {\"registered\":true}\nout http://127.0.0.1:12/\nexit 0");
  auto& status_state = agent_status_state(app_);
  try {
    auto lock = status_state.lock();
    fatal("a thread died holding the lock");
  } catch (const FatalError&) {
  }
  run_supervisor();
  // The thread ended at the status line: no navigation, no page, no exit request.
  EXPECT_EQ(output(), std::vector<std::string>{"[agent] AGENT_STATUS: {\"registered\":true}"});
  EXPECT_TRUE(error_pages().empty());
  EXPECT_FALSE(app_->exit_code());
  // The agent it left stored is stopped by the shell, as the quit item does.
  stop_stored_agent(app_);
}

TEST_F(Supervisor, MissingSharedStateIsFatalToTheAgentThreadOnly) {
  install_agent(bundled_agent());
  script("record\nwait_stdin\nexit 0");
  auto bare = headless::HeadlessApp::create();
  bare->set_data_dir(data_);
  bare->set_resource_dir(resources_);
  const fs::path errors = tmp_.path() / "stderr.txt";
  int saved = ::dup(STDERR_FILENO);
  int into = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(into, 0);
  ::dup2(into, STDERR_FILENO);
  ::close(into);
  agent_supervisor_thread(bare);  // returns: the thread body caught the fatal error
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  // The agent was started, and the thread ended where it was to store it.
  EXPECT_EQ(split_lines(read_file(errors)),
            std::vector<std::string>{
                "thread 'agent' ended on a fatal error: state not managed: AgentProcess"});
  ASSERT_TRUE(app_->run_until([&] { return recorded_pid(1) > 0; }, 10s)) << "no agent was started";
  pid_t agent = recorded_pid(1);
  // The rest goes on: the agent, let go with the thread's end, ends on its closed input and is
  // this process's child to reap; the application was asked for nothing.
  int raw = 0;
  ASSERT_EQ(::waitpid(agent, &raw, 0), agent);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  EXPECT_FALSE(bare->exit_code());
  EXPECT_EQ(output(), std::vector<std::string>{});
}

}  // namespace
}  // namespace bx::testing
