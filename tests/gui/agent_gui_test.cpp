// The desktop program with agents and surroundings that misbehave: a locale whose encoding is not
// UTF-8, an output that nobody reads, a toolkit that changes the process's environment, and low
// limits on open files.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/gui/harness.h"

namespace bx::guitest {
namespace {

constexpr char kPageText[] = "document.body.textContent";

// Compiles a locale into folder with the system's own tool; false where that cannot be done.
bool compile_locale(const fs::path& folder, const std::string& source, const std::string& charmap,
                    const std::string& name) {
  fs::create_directories(folder);
  test::Command command;
  command.argv = {"localedef", "-c", "-i", source, "-f", charmap, (folder / name).string()};
  return test::run(command).exit_code() == 0 && fs::exists(folder / name);
}

// The toolkit sets the process's locale from the environment; the system's error texts on the
// error page must not follow it into an encoding the page cannot show.
TEST_F(GuiTest, SystemErrorTextsOnThePageStayReadableInALocaleThatIsNotUtf8) {
  fs::path locales = root_ / "locales";
  ASSERT_TRUE(compile_locale(locales, "fr_FR", "ISO-8859-1", "fr_FR.ISO-8859-1"))
      << "localedef could not make the locale";
  ASSERT_NO_FATAL_FAILURE(start_display());
  set_env("LOCPATH", locales.string());
  for (const char* name : {"LANG", "LC_ALL"}) set_env(name, "fr_FR.ISO-8859-1");
  set_env("LANGUAGE", "fr");
  fs::path agent = bin_ / "brelnovax-agent";
  fs::permissions(agent, fs::perms::owner_read | fs::perms::owner_write);  // cannot be run
  Launch& app = launch();
  const std::string expected =
      "Agent 启动失败：无法启动 " + agent.string() + "：Permission denied (os error 13)";
  EXPECT_TRUE(wait_until([&] { return evaluate_text(kPageText) == expected; }))
      << "page: " << evaluate_text(kPageText).value_or("(none)");
  ::kill(app.pid, SIGTERM);
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe_status(*status), "exit 0");
}

// Whatever the toolkit adds to the process's environment while it runs stays out of the agent's.
TEST_F(GuiTest, TheAgentGetsExactlyTheEnvironmentTheProgramWasStartedWith) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  Launch* app = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(
      launch_showing_panel(std::string("record\n") + kPanelScript + "wait_stdin\n", &app, &window));
  auto agent = recorded_agent(1);
  ASSERT_TRUE(agent);
  std::string raw = read_file("/proc/" + std::to_string(agent->pid) + "/environ");
  std::set<std::string> got;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    got.insert(raw.substr(at, end - at));
    at = end + 1;
  }
  auto launched = environment();
  std::set<std::string> expected(launched.begin(), launched.end());
  std::vector<std::string> added, missing;
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                      std::back_inserter(added));
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
}

// An output that nobody reads (a stuck log pipe, a terminal on hold) costs the agent's echoed
// lines and nothing else: the panel comes, the agent writes on, the end of the program is not held
// back. Once the output is read again, one line says how many lines were not shown.
TEST_F(GuiTest, AnOutputThatNobodyReadsHoldsBackNeitherThePanelNorTheAgentNorTheEnd) {
  send_output_to_unread_pipe();
  Launch* app = nullptr;
  XWindow window = 0;
  // Far more than the pipe and the program's buffer hold, before the panel and after it.
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(std::string("record\nflood 10000000\n") +
                                                   kPanelScript +
                                                   "flood 10000000\ntouch wrote-all\nwait_stdin\n",
                                               &app, &window));
  auto agent = recorded_agent(1);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(wait_until([&] { return fs::exists(agent_dir_ / "wrote-all"); }))
      << "the agent was held back";
  const int out = unread_output();
  int queued = 0;
  EXPECT_EQ(::ioctl(out, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, ::fcntl(out, F_GETPIPE_SZ)) << "the output was not stuck";

  ASSERT_EQ(::fcntl(out, F_SETFL, O_NONBLOCK), 0);
  std::string received;
  EXPECT_TRUE(wait_until([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
      received.append(buf, static_cast<size_t>(n));
    return received.find("[desktop] 标准输出未及时读取，Agent 的 ") != std::string::npos;
  })) << "no line told of the lines not shown";

  ::kill(app->pid, SIGTERM);
  auto status = wait_for_exit(*app, 30s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");
  EXPECT_TRUE(wait_until([&] { return !is_running(*agent); }, 10s)) << "the agent was left behind";
}

// Later launches start the program through a shell that first sets these limits on open files
// (the hard one only when given), as a user's ulimit does.
void start_with_open_file_limits(fs::path& program, const fs::path& bin, const std::string& soft,
                                 const std::string& hard = "") {
  const fs::path wrapper = bin / "with-limits";
  std::string script = "#!/bin/sh\nulimit -S -n " + soft + " || exit 3\n";
  if (!hard.empty()) script += "ulimit -H -n " + hard + " || exit 3\n";
  script += "exec '" + program.string() + "' \"$@\"\n";
  write_file(wrapper, script);
  fs::permissions(wrapper, fs::perms::owner_all);
  program = wrapper;
}

std::string open_files_of(pid_t pid) {
  for (const auto& line : split_lines(read_file("/proc/" + std::to_string(pid) + "/limits"))) {
    if (line.rfind("Max open files", 0) == 0) return line;
  }
  return "";
}

// With a soft limit far below what the web engine opens at its start, the program still comes
// up: it raises the limit first. The agent gets the limit the program was started with.
TEST_F(GuiTest, ALowSoftLimitOnOpenFilesIsRaisedAndTheAgentGetsItBack) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, rlim_t{1024}) << "the test needs a hard limit that the engine can use";
  start_with_open_file_limits(program_, bin_, "32");
  Launch* app = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(
      std::string("record\nnofile\n") + kPanelScript + "wait_stdin\n", &app, &window));
  EXPECT_EQ(open_files_of(app->pid).find(" 32 "), std::string::npos) << open_files_of(app->pid);
  EXPECT_EQ(read_file(agent_dir_ / "fake-agent-nofile-1"), "32 " + std::to_string(own.rlim_max));
  ::kill(app->pid, SIGTERM);
  auto status = wait_for_exit(*app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 0");
}

// A hard limit that the web engine cannot live with ends the program at once, before the
// single-instance plug-in or the display were touched.
TEST_F(GuiTest, AHardLimitOnOpenFilesTooLowForTheWebEngineEndsWith101AndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  write_agent_script(std::string("record\n") + kPanelScript + "wait_stdin\n");
  start_with_open_file_limits(program_, bin_, "32", "64");
  Launch& app = launch();
  auto status = wait_for_exit(app);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(describe_status(*status), "exit 101");
  EXPECT_EQ(errors(app),
            "thread 'main' ended on a fatal error: the web engine cannot run: the hard limit on "
            "open files is 64; at least 256 are needed\n");
  EXPECT_EQ(output(app), "");
  EXPECT_TRUE(fs::is_empty(runtime_dir_))
      << "left in the runtime folder: " << fs::directory_iterator(runtime_dir_)->path();
  EXPECT_FALSE(fs::exists(agent_dir_ / "single-instance.lock"));
  EXPECT_EQ(agent_starts(), 0);
  // A later launch with room enough is the first instance.
  program_ = bin_ / "brelnovax-frp";
  Launch* next = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(
      std::string("record\n") + kPanelScript + "wait_stdin\n", &next, &window));
}

}  // namespace
}  // namespace bx::guitest
