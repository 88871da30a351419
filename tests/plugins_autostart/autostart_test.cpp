// Start at login: the entry files of both mechanisms in a temporary home, the quoting of the
// desktop entry's command line, and the executable's own path as the entry records it.
#include "platform/plugins/autostart.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/plugins/autostart/launch_agent.h"
#include "platform/plugins/autostart/xdg_entry.h"
#include "platform/posix/environment.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/required_tool.h"

namespace bx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

constexpr const char* kName = "Brelnovax FRP";

// Sets environment variables for one scope and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No test in this program may reach the real profile, not even by mistake: the whole run sees a
// throw-away home and configuration folder, and each test narrows them further.
class SandboxHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    env_.emplace();
    env_->set("HOME", (dir_->path() / "home").string());
    env_->set("XDG_CONFIG_HOME", (dir_->path() / "config").string());
  }
  void TearDown() override {
    env_.reset();
    dir_.reset();
  }

 private:
  std::optional<TempDir> dir_;
  std::optional<ScopedEnv> env_;
};
[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new SandboxHome);

std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string test_binary() { return fs::canonical(BX_TEST_BINARY).string(); }

// Reads an Exec value back as a launcher does: the string escapes first, then the quoting, then
// the doubled percent signs. None when the value breaks a rule of the format.
std::optional<std::vector<std::string>> read_exec(std::string_view value) {
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      s.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        s.push_back(' ');
        break;
      case 'n':
        s.push_back('\n');
        break;
      case 't':
        s.push_back('\t');
        break;
      case 'r':
        s.push_back('\r');
        break;
      case '\\':
        s.push_back('\\');
        break;
      default:
        return std::nullopt;
    }
  }
  static constexpr std::string_view reserved = "\t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> args;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') {
          if (++i == s.size() || std::string_view("\"`$\\").find(s[i]) == std::string_view::npos)
            return std::nullopt;
        }
        arg.push_back(s[i]);
      }
      if (i == s.size()) return std::nullopt;  // no closing quote
      ++i;
      if (i < s.size() && s[i] != ' ') return std::nullopt;  // quotes must cover the argument
    } else {
      for (; i < s.size() && s[i] != ' '; ++i) {
        if (reserved.find(s[i]) != std::string_view::npos) return std::nullopt;
        arg.push_back(s[i]);
      }
    }
    std::string literal;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;  // a field code
        ++k;
      }
      literal.push_back(arg[k]);
    }
    args.push_back(literal);
  }
  return args;
}

std::string exec_line_of(const std::string& entry) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return "";
}

// --- The entry files --------------------------------------------------------------------------

struct Mechanism {
  const char* label;
  std::function<Result<std::unique_ptr<LoginEntry>>()> make;
  // The folder that holds the entry, below the test's temporary folder.
  fs::path folder;
  std::string file;
  // Whether XDG_CONFIG_HOME points into the temporary folder; otherwise it is unset.
  bool config_home;
  std::function<std::string(const std::string& exe)> expected;
  // A line that a user may add by hand after the entry's first line; it does not change what
  // runs at login.
  std::string own_line;
};

std::string expected_plist(const std::string& exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>Brelnovax FRP</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         exe +
         "</string>\n"
         "\t\t<string>--minimized</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string expected_desktop_entry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Brelnovax FRP\n"
         "Exec=" +
         exe +
         " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

const std::vector<Mechanism>& mechanisms() {
  static const std::vector<Mechanism> all = {
      {"LaunchAgent", [] { return make_launch_agent_autostart(kName, {"--minimized"}); },
       "home/Library/LaunchAgents", "Brelnovax FRP.plist", false, expected_plist,
       "<!-- kept by hand -->\n"},
      {"XdgConfigHome", [] { return make_xdg_autostart(kName, {"--minimized"}); },
       "config/autostart", "Brelnovax FRP.desktop", true, expected_desktop_entry,
       "X-GNOME-Autostart-Delay=5\n"},
      {"XdgUnderHome", [] { return make_xdg_autostart(kName, {"--minimized"}); },
       "home/.config/autostart", "Brelnovax FRP.desktop", false, expected_desktop_entry,
       "X-GNOME-Autostart-Delay=5\n"},
      {"SystemIsXdg", [] { return make_system_autostart(kName, {"--minimized"}); },
       "config/autostart", "Brelnovax FRP.desktop", true, expected_desktop_entry,
       "X-GNOME-Autostart-Delay=5\n"},
  };
  return all;
}

class AutostartEntry : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_.path() / "home").string());
    if (m().config_home)
      env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    else
      env_.unset("XDG_CONFIG_HOME");
    fs::create_directory(tmp_.path() / "home");
  }
  const Mechanism& m() const { return mechanisms()[GetParam()]; }
  fs::path folder() const { return tmp_.path() / m().folder; }
  fs::path entry() const { return folder() / m().file; }
  std::unique_ptr<LoginEntry> make() {
    auto made = m().make();
    EXPECT_TRUE(made.ok()) << made.error().text;
    return made.ok() ? std::move(made.value()) : nullptr;
  }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_P(AutostartEntry, EnableWritesTheEntryAndDisableRemovesIt) {
  const std::string exe = test_binary();
  // The expected texts spell the path out as it is; a build folder with characters that need
  // escaping is covered by RunningExecutable below instead.
  ASSERT_EQ(
      exe.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-"),
      std::string::npos)
      << exe;
  auto autostart = make();
  ASSERT_TRUE(autostart);

  // Nothing exists yet, not even the folder.
  ASSERT_FALSE(fs::exists(folder()));
  auto enabled = autostart->is_enabled();
  ASSERT_TRUE(enabled.ok()) << enabled.error().text;
  EXPECT_FALSE(*enabled);
  Status off = autostart->disable();
  EXPECT_TRUE(off.ok()) << off.error().text;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first enable" : "enable while enabled");
    Status on = autostart->enable();
    ASSERT_TRUE(on.ok()) << on.error().text;
    EXPECT_EQ(read_file(entry()), m().expected(exe));
    EXPECT_EQ(folder_listing(folder()), std::vector<std::string>{m().file});
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    enabled = autostart->is_enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error().text;
    EXPECT_TRUE(*enabled);
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "disable" : "disable while disabled");
    off = autostart->disable();
    ASSERT_TRUE(off.ok()) << off.error().text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    enabled = autostart->is_enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error().text;
    EXPECT_FALSE(*enabled);
  }
}

TEST_P(AutostartEntry, EnableReplacesAnEntryWrittenBefore) {
  fs::create_directories(folder());
  std::ofstream(entry()) << std::string(4096, 'x');
  auto autostart = make();
  ASSERT_TRUE(autostart);
  auto enabled = autostart->is_enabled();
  ASSERT_TRUE(enabled.ok());
  EXPECT_TRUE(*enabled);
  ASSERT_TRUE(autostart->enable().ok());
  EXPECT_EQ(read_file(entry()), m().expected(test_binary()));
  EXPECT_EQ(folder_listing(folder()), std::vector<std::string>{m().file});
}

TEST_P(AutostartEntry, AFolderThatCannotBeMadeFailsWithTheSystemText) {
  struct Case {
    const char* label;
    fs::path blocker;  // a regular file where a folder belongs
    std::string os_text;
  };
  std::vector<Case> cases = {
      {"the folder itself is a file", folder(), "File exists (os error 17)"},
      {"its parent is a file", folder().parent_path(), "Not a directory (os error 20)"},
  };
  auto autostart = make();
  ASSERT_TRUE(autostart);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tmp_.path() / m().folder.begin()->string());
    fs::create_directories(c.blocker.parent_path());
    std::ofstream(c.blocker) << "not a folder";

    Status on = autostart->enable();
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error().text, "cannot create the folder " + folder().string() + ": " + c.os_text);
    EXPECT_EQ(read_file(c.blocker), "not a folder");
    // There is no entry behind a file, so the switch reads off and turning it off is no error.
    auto enabled = autostart->is_enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error().text;
    EXPECT_FALSE(*enabled);
    EXPECT_TRUE(autostart->disable().ok());
  }
}

TEST_P(AutostartEntry, AnEntryThatCannotBeReplacedLeavesNoPartialFile) {
  // A folder under the entry's name: the rename over it fails after the new text was written.
  fs::create_directories(entry() / "inside");
  auto autostart = make();
  ASSERT_TRUE(autostart);
  Status on = autostart->enable();
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().text, "cannot write " + entry().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(folder_listing(folder()), std::vector<std::string>{m().file});

  Status off = autostart->disable();
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text,
            "cannot remove " + entry().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(entry() / "inside"));
}

TEST_P(AutostartEntry, AWriteCutShortKeepsThePreviousEntry) {
  fs::create_directories(folder());
  std::ofstream(entry()) << "the entry from before\n";
  auto autostart = make();
  ASSERT_TRUE(autostart);

  // A file size limit below the entry's size makes the write fail part-way.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status on = autostart->enable();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().text, "cannot write " + entry().string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(entry()), "the entry from before\n");
  EXPECT_EQ(folder_listing(folder()), std::vector<std::string>{m().file});
}

TEST_P(AutostartEntry, AnUnusableHomeIsAnErrorUnlessTheConfigFolderIsGiven) {
  auto autostart = make();
  ASSERT_TRUE(autostart);
  for (const char* home : {"", "bx-relative-home"}) {
    SCOPED_TRACE(std::string("HOME=") + home);
    env_.set("HOME", home);
    auto enabled = autostart->is_enabled();
    Status on = autostart->enable();
    Status off = autostart->disable();
    auto refreshed = autostart->refresh();
    if (m().config_home) {
      // XDG_CONFIG_HOME alone decides the place; the home folder is not needed.
      EXPECT_TRUE(enabled.ok() && on.ok() && off.ok() && refreshed.ok());
      continue;
    }
    const std::string text = "the home folder could not be determined";
    ASSERT_FALSE(enabled.ok());
    EXPECT_EQ(enabled.error().text, text);
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error().text, text);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().text, text);
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error().text, text);
    EXPECT_FALSE(fs::exists("bx-relative-home"));
  }
}

TEST_P(AutostartEntry, RefreshRewritesOnlyAnEntryThatStartsSomethingElse) {
  const std::string ours = m().expected(test_binary());
  std::string edited = ours;
  edited.insert(edited.find('\n') + 1, m().own_line);
  struct Case {
    const char* label;
    std::optional<std::string> before;  // none: no entry
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, false},
      {"written for this program", ours, false},
      {"edited by hand, same command", edited, false},
      {"written for the program at its old place", m().expected("/old/place/bx"), true},
      {"written for a neighbouring file", m().expected(test_binary() + ".old"), true},
      {"not an entry at all", std::string(4096, 'x'), true},
      {"empty", "", true},
  };
  auto autostart = make();
  ASSERT_TRUE(autostart);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder());
    ino_t inode = 0;
    if (c.before) {
      fs::create_directories(folder());
      std::ofstream(entry(), std::ios::binary) << *c.before;
      struct stat st {};
      ASSERT_EQ(::stat(entry().c_str(), &st), 0);
      inode = st.st_ino;
    }

    auto refreshed = autostart->refresh();
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
    EXPECT_EQ(*refreshed, c.rewritten);
    if (!c.before) {
      EXPECT_FALSE(fs::exists(folder()));
      continue;
    }
    EXPECT_EQ(read_file(entry()), c.rewritten ? ours : *c.before);
    EXPECT_EQ(folder_listing(folder()), std::vector<std::string>{m().file});
    struct stat st {};
    ASSERT_EQ(::stat(entry().c_str(), &st), 0);
    // Left alone means not even written again with the same bytes.
    if (c.rewritten) {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      EXPECT_EQ(st.st_ino, inode);
    }
  }

  // A link whose target is gone counts as on, and starts nothing: it becomes the entry itself.
  fs::remove_all(folder());
  fs::create_directories(folder());
  fs::create_symlink(tmp_.path() / "gone", entry());
  auto refreshed = autostart->refresh();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
  EXPECT_TRUE(*refreshed);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry())));
  EXPECT_EQ(read_file(entry()), ours);

  // Something that cannot be read is reported and left as it is.
  fs::remove_all(folder());
  fs::create_directories(entry() / "inside");
  refreshed = autostart->refresh();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().text,
            "cannot read " + entry().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(entry() / "inside"));
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, AutostartEntry,
                         ::testing::Range<size_t>(0, mechanisms().size()),
                         [](const ::testing::TestParamInfo<size_t>& instance) {
                           return std::string(mechanisms()[instance.param].label);
                         });

// An entry that the user's desktop has changed since (turned off, delayed, translated, given
// more groups) keeps all of it when the program has moved: only the program in Exec changes.
TEST(DesktopEntryRefresh, ChangesOnlyTheProgramInExec) {
  TempDir tmp;
  ScopedEnv env;
  env.set("HOME", (tmp.path() / "home").string());
  env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  const fs::path folder = tmp.path() / "config" / "autostart";
  const fs::path entry = folder / "Brelnovax FRP.desktop";
  const std::string exe = test_binary();
  auto made = make_xdg_autostart(kName, {"--minimized"});
  ASSERT_TRUE(made.ok()) << made.error().text;
  LoginEntry& autostart = **made;

  // In each text "{}" stands for the program as spelt in Exec: the old one before, this one after.
  struct Case {
    const char* label;
    std::string entry;
    std::string old_program;
  };
  const std::string old = "/old/place/brelnovax-frp";
  const std::vector<Case> cases = {
      {"turned off and delayed",
       "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Brelnovax FRP\nExec={} --minimized\n"
       "Terminal=false\nX-GNOME-Autostart-enabled=false\nHidden=true\n"
       "X-GNOME-Autostart-Delay=30\n",
       old},
      {"comments, blank lines, other languages, blanks around the sign",
       "# Written by the session settings.\n\n[Desktop Entry]\nType=Application\n"
       "Name=Brelnovax FRP\nName[zh_CN]=布雷诺瓦克斯 FRP\nComment[de]=Beim Anmelden\n"
       "  Exec  =  {} --minimized\t \n# kept\nHidden=true\n",
       old},
      {"another group after it, with an Exec of its own",
       "[Desktop Entry]\nExec={} --minimized\nX-GNOME-Autostart-enabled=false\n\n"
       "[Desktop Action Quit]\nName=Quit\nExec=/old/place/brelnovax-frp --quit\n",
       old},
      {"the last of two Exec keys is the one read", "[Desktop Entry]\nExec=/first/one\nExec={}\n",
       old},
      {"line ends with carriage returns",
       "[Desktop Entry]\r\nExec={} --minimized\r\nHidden=true\r\n", old},
      {"no line feed at the end", "[Desktop Entry]\nHidden=true\nExec={} --minimized", old},
      {"the user's own arguments and field codes",
       "[Desktop Entry]\nExec={} --minimized \"--data=a b\" 100%% %U\n", old},
      {"an old program that was quoted and escaped",
       "[Desktop Entry]\nExec={} --minimized\nX-GNOME-Autostart-Delay=5\n",
       R"("/old/My Place/\\$HOME/brelnovax-frp")"},
      {"an old program spelt with a string escape", "[Desktop Entry]\nExec={}\\s--minimized\n",
       "/old/place/brelnovax-frp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto spelt = [&](const std::string& program) {
      std::string text = c.entry;
      text.replace(text.find("{}"), 2, program);
      return text;
    };
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(entry, std::ios::binary) << spelt(c.old_program);

    auto refreshed = autostart.refresh();
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
    EXPECT_TRUE(*refreshed);
    EXPECT_EQ(read_file(entry), spelt(exe));
    EXPECT_EQ(folder_listing(folder), std::vector<std::string>{"Brelnovax FRP.desktop"});
    // The switch shows whether the entry exists, turned off inside or not.
    auto enabled = autostart.is_enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error().text;
    EXPECT_TRUE(*enabled);

    // Pointing here already, it is left as it is.
    struct stat before {};
    ASSERT_EQ(::stat(entry.c_str(), &before), 0);
    refreshed = autostart.refresh();
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
    EXPECT_FALSE(*refreshed);
    struct stat after {};
    ASSERT_EQ(::stat(entry.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }

  // Where Exec does not start with a program, this program's command takes its place; where the
  // file has no Exec at all, it becomes the entry that turning the switch on writes.
  const std::string ours = expected_desktop_entry(exe);
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"[Desktop Entry]\nHidden=true\nExec=\"/old/unclosed --minimized\nName=x\n",
       "[Desktop Entry]\nHidden=true\nExec=" + exe + " --minimized\nName=x\n"},
      {"[Desktop Entry]\nExec=  \nHidden=true\n",
       "[Desktop Entry]\nExec=  " + exe + " --minimized\nHidden=true\n"},
      {"[Desktop Entry]\nExec=/old/a|b --minimized\n",
       "[Desktop Entry]\nExec=" + exe + " --minimized\n"},
      {"[Desktop Entry]\nExec=/old/%f/bx\n", "[Desktop Entry]\nExec=" + exe + " --minimized\n"},
      {"[Desktop Entry]\nExec=/old/bx\\q\n", "[Desktop Entry]\nExec=" + exe + " --minimized\n"},
      {"[Desktop Entry]\nHidden=true\n", ours},
      {"[Other Group]\nExec=/old/place/bx\n", ours},
      {"# [Desktop Entry]\n#Exec=/old/place/bx\n", ours},
  };
  for (const auto& [before, after] : unreadable) {
    SCOPED_TRACE(before);
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(entry, std::ios::binary) << before;
    auto refreshed = autostart.refresh();
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().text;
    EXPECT_TRUE(*refreshed);
    EXPECT_EQ(read_file(entry), after);
  }
}

// --- Where the entries go ---------------------------------------------------------------------

TEST(AutostartPaths, FollowXdgConfigHomeThenHome) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* config;
    std::string launch_agent;  // empty: an error
    std::string xdg;
  };
  std::string user_home;
  {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    ASSERT_EQ(::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found), 0);
    ASSERT_NE(found, nullptr);
    user_home = found->pw_dir;
  }
  std::vector<Case> cases = {
      {"/h", nullptr, "/h/Library/LaunchAgents/N.plist", "/h/.config/autostart/N.desktop"},
      {"/h", "/x/cfg", "/h/Library/LaunchAgents/N.plist", "/x/cfg/autostart/N.desktop"},
      {"/h", "relative", "/h/Library/LaunchAgents/N.plist", "/h/.config/autostart/N.desktop"},
      {"/h", "", "/h/Library/LaunchAgents/N.plist", "/h/.config/autostart/N.desktop"},
      {"", "/x/cfg", "", "/x/cfg/autostart/N.desktop"},
      {"rel", nullptr, "", ""},
      // Only the path is computed here; nothing under the real home is looked at.
      {nullptr, nullptr, user_home + "/Library/LaunchAgents/N.plist",
       user_home + "/.config/autostart/N.desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") +
                 " XDG_CONFIG_HOME=" + (c.config ? c.config : "(unset)"));
    ScopedEnv env;
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    c.config ? env.set("XDG_CONFIG_HOME", c.config) : env.unset("XDG_CONFIG_HOME");
    auto agent = launch_agent_path("N");
    auto xdg = xdg_autostart_path("N");
    EXPECT_EQ(agent.ok() ? agent->string() : "", c.launch_agent);
    EXPECT_EQ(xdg.ok() ? xdg->string() : "", c.xdg);
  }
}

TEST(AutostartPaths, FollowTheEnvironmentTheProcessWasStartedWith) {
  // The graphics stack changes the environment while the program runs; where the entry goes must
  // not follow it. In a process of its own, as the copy is kept until the process ends.
  EXPECT_EXIT(
      {
        ::setenv("HOME", "/early", 1);
        ::unsetenv("XDG_CONFIG_HOME");
        posix::freeze_environment();
        ::setenv("HOME", "/late", 1);
        ::setenv("XDG_CONFIG_HOME", "/late/config", 1);
        auto agent = launch_agent_path("N");
        auto xdg = xdg_autostart_path("N");
        std::string got = (agent.ok() ? agent->string() : agent.error().text) + " " +
                          (xdg.ok() ? xdg->string() : xdg.error().text);
        std::fprintf(stderr, "entries: %s\n", got.c_str());
        std::_Exit(got == "/early/Library/LaunchAgents/N.plist /early/.config/autostart/N.desktop"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AutostartPaths, TheNameMustBeOneFileName) {
  for (const char* bad : {"", ".", "..", "a/b", "../evil"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(launch_agent_path(bad).ok());
    EXPECT_FALSE(xdg_autostart_path(bad).ok());
    EXPECT_FALSE(make_launch_agent_autostart(bad, {"--minimized"}).ok());
    EXPECT_FALSE(make_xdg_autostart(bad, {"--minimized"}).ok());
  }
  EXPECT_FALSE(xdg_autostart_path(std::string("a\0b", 3)).ok());
  EXPECT_TRUE(xdg_autostart_path("..hidden").ok());
}

// --- The command line of the desktop entry ------------------------------------------------------

TEST(DesktopExec, QuotesAndEscapesEachArgument) {
  struct Case {
    std::vector<std::string> command;
    std::string exec;
  };
  std::vector<Case> cases = {
      {{"/usr/bin/bx", "--minimized"}, "/usr/bin/bx --minimized"},
      {{"/opt/My App/bx", "--minimized"}, R"("/opt/My App/bx" --minimized)"},
      {{"/opt/a\"b/bx"}, R"("/opt/a\\"b/bx")"},
      {{"/opt/$HOME/bx"}, R"("/opt/\\$HOME/bx")"},
      {{"/opt/a\\b/bx"}, R"("/opt/a\\\\b/bx")"},
      {{"/opt/`x`/bx"}, R"("/opt/\\`x\\`/bx")"},
      {{"/opt/it's/bx"}, R"("/opt/it's/bx")"},
      {{"/opt/a;b|c&d<e>f~g*h?i#j(k)l"}, R"("/opt/a;b|c&d<e>f~g*h?i#j(k)l")"},
      {{"/opt/bx", "--at=100%"}, "/opt/bx --at=100%%"},
      {{"/bx", "100% sure"}, R"(/bx "100%% sure")"},
      {{"/bx", "%f"}, "/bx %%f"},
      {{"/opt/ünï/程序", "--minimized"}, "/opt/ünï/程序 --minimized"},
      {{"/opt/tab\there"}, R"("/opt/tab\there")"},
      {{"/opt/line\nbreak"}, R"("/opt/line\nbreak")"},
      {{"/opt/cr\rhere"}, R"("/opt/cr\rhere")"},
      {{"/opt/a=b/bx", "--x=1"}, "/opt/a=b/bx --x=1"},
      {{"/bx", ""}, R"(/bx "")"},
      {{"/opt/all \"`$\\ /bx", "all \"`$\\ %"},
       R"("/opt/all \\"\\`\\$\\\\ /bx" "all \\"\\`\\$\\\\ %%")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    auto exec = desktop_entry_exec(c.command);
    ASSERT_TRUE(exec.ok()) << exec.error().text;
    EXPECT_EQ(*exec, c.exec);
    // And a launcher reading the line runs exactly the command that was asked for.
    EXPECT_EQ(read_exec(*exec), std::optional(c.command));
  }
}

TEST(DesktopExec, RefusesWhatAnEntryCannotCarry) {
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {},
           {"/opt/bell\a/bx"},
           {std::string("/opt/nul\0/bx", 12)},
           {"/opt/del\x7f/bx"},
           {"/bx", "\xff"},
           {"/opt/\xc3/bx"},              // cut off mid-character
           {"/opt/\xc0\xaf/bx"},          // overlong "/"
           {"/opt/\xed\xa0\x80/bx"},      // a surrogate
           {"/opt/\xf4\x90\x80\x80/bx"},  // past U+10FFFF
           {"/opt/\xef\xbf\xbe/bx"},      // U+FFFE, no character of XML
           {"/opt/\xef\xbf\xbf/bx"},      // U+FFFF, no character of XML
       }) {
    SCOPED_TRACE(command.empty() ? "(empty)" : command.back());
    EXPECT_FALSE(desktop_entry_exec(command).ok());
    EXPECT_FALSE(xdg_autostart_entry("N", command).ok());
    EXPECT_FALSE(launch_agent_plist("N", command).ok());
  }
}

TEST(DesktopExec, RefusesAProgramPathWithAPercentSign) {
  for (const std::string program : {"/opt/100%/bx", "/opt/%f/bx", "/opt/bx%", "/opt/%%/bx"}) {
    SCOPED_TRACE(program);
    const std::string text =
        "a start-at-login entry cannot start a program whose path contains \"%\": " + program;
    auto exec = desktop_entry_exec({program, "--minimized"});
    ASSERT_FALSE(exec.ok()) << *exec;
    EXPECT_EQ(exec.error().text, text);
    auto entry = xdg_autostart_entry("N", {program, "--minimized"});
    ASSERT_FALSE(entry.ok()) << *entry;
    EXPECT_EQ(entry.error().text, text);
    // A launch agent names the program without any field codes.
    EXPECT_TRUE(launch_agent_plist("N", {program, "--minimized"}).ok());
  }
}

TEST(DesktopExec, TheNameIsAnEscapedStringValue) {
  auto entry = xdg_autostart_entry(" Odd\\Name\tx ", {"/bx"});
  ASSERT_TRUE(entry.ok()) << entry.error().text;
  EXPECT_EQ(*entry,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=\\sOdd\\\\Name\\tx\\s\n"
            "Exec=/bx\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(xdg_autostart_entry("bad\x01name", {"/bx"}).ok());
}

// --- The property list --------------------------------------------------------------------------

TEST(LaunchAgentPlist, EscapesTextsForXml) {
  auto plist = launch_agent_plist("Tom & Jerry <1>", {"/opt/a&b/<bx>", "q\"'", "cr\rlf\n", "ü"});
  ASSERT_TRUE(plist.ok()) << plist.error().text;
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>Tom &amp; Jerry &lt;1&gt;</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/opt/a&amp;b/&lt;bx&gt;</string>\n"
            "\t\t<string>q\"'</string>\n"
            "\t\t<string>cr&#13;lf\n</string>\n"
            "\t\t<string>ü</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_FALSE(launch_agent_plist("bad\x01name", {"/bx"}).ok());
  EXPECT_FALSE(launch_agent_plist("N", {"/bx\x1b"}).ok());
}

// --- The running executable ---------------------------------------------------------------------

// Runs `script` with /bin/sh, its positional parameters after it; the exit status and everything
// written to standard output and error, read to its end.
std::pair<int, std::string> run_shell(const std::string& script,
                                      const std::vector<std::string>& params) {
  test::Command command = test::Command::shell(script, params);
  command.cwd = "/";
  test::RunResult run = test::run(command);
  return {run.exit_code(), run.output};
}

// Runs the child program (tests/plugins_autostart/autostart_child.cpp) from `program`, a copy of it
// or a link to one, in the given mode.
std::pair<int, std::string> run_child(const fs::path& program, const std::string& mode) {
  ScopedEnv env;
  env.set("BX_AUTOSTART_CHILD", mode);
  return run_shell("exec \"$0\" 2>&1", {program.string()});
}

const std::string kPercentRefused =
    "a start-at-login entry cannot start a program whose path contains \"%\": ";

class RunningExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (tmp_.path() / "home").string());
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "config").string());
    // Every character that the Exec key reserves, and some that are merely unusual.
    fs::path nasty = tmp_.path() / "it's \"a\" $HOME `x` \\ ünï; (dir)";
    fs::create_directories(nasty);
    copy_ = nasty / "bx copy";
    fs::copy_file(BX_AUTOSTART_CHILD_PATH, copy_);
    fs::permissions(copy_, fs::perms::owner_all);
    link_ = tmp_.path() / "link";
    fs::create_symlink(copy_, link_);
  }

  TempDir tmp_;
  ScopedEnv env_;
  fs::path copy_;
  fs::path link_;
};

TEST_F(RunningExecutable, TheEntryRunsTheResolvedExecutable) {
  // Started through a symbolic link: the entry must name the file itself.
  auto [code, out] = run_child(link_, "enable");
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "enable: ok\n");
  std::string entry = read_file(tmp_.path() / "config/autostart/Brelnovax FRP.desktop");
  auto command = read_exec(exec_line_of(entry));
  ASSERT_TRUE(command.has_value()) << entry;
  EXPECT_EQ(*command, (std::vector<std::string>{copy_.string(), "--minimized"}));
}

TEST_F(RunningExecutable, AProgramMovedToAPathWithAPercentSignKeepsTheEntryAndSaysWhy) {
  auto [code, out] = run_child(copy_, "enable");
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(out, "enable: ok\n");
  const fs::path entry = tmp_.path() / "config/autostart/Brelnovax FRP.desktop";
  const std::string before = read_file(entry);

  fs::path moved = tmp_.path() / "100% sure" / "bx";
  fs::create_directories(moved.parent_path());
  fs::rename(copy_, moved);
  std::tie(code, out) = run_child(moved, "refused");
  EXPECT_EQ(code, 0) << out;
  const std::string refused = kPercentRefused + fs::canonical(moved).string();
  EXPECT_EQ(out, "refresh: " + refused + "\nenable: " + refused + "\n");
  EXPECT_EQ(read_file(entry), before);
}

TEST_F(RunningExecutable, AMovedProgramChangesOnlyItsOwnPathInTheEntry) {
  auto [code, out] = run_child(copy_, "enable");
  ASSERT_EQ(code, 0) << out;
  const fs::path entry = tmp_.path() / "config/autostart/Brelnovax FRP.desktop";
  // As the desktop's settings leave it once the user turned it off there.
  const std::string kept = "Hidden=true\nX-GNOME-Autostart-Delay=10\n";
  std::ofstream(entry, std::ios::app | std::ios::binary) << kept;
  const std::string before = read_file(entry);
  const std::string old_exec = exec_line_of(before);

  // From one odd place to another: the old spelling is quoted and escaped, and so is the new.
  fs::path moved = tmp_.path() / "moved `here` & \"there\" \\ $PATH" / "bx moved";
  fs::create_directories(moved.parent_path());
  fs::rename(copy_, moved);
  std::tie(code, out) = run_child(moved, "refresh");
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out, "refresh: rewritten\n");
  const std::string after = read_file(entry);
  auto command = read_exec(exec_line_of(after));
  ASSERT_TRUE(command.has_value()) << after;
  EXPECT_EQ(*command, (std::vector<std::string>{moved.string(), "--minimized"}));
  // Everything but the program's spelling is as it was, byte for byte.
  auto exec = desktop_entry_exec({moved.string()});
  ASSERT_TRUE(exec.ok()) << exec.error().text;
  std::string expected = before;
  auto old_program = desktop_entry_exec({copy_.string()});
  ASSERT_TRUE(old_program.ok());
  ASSERT_EQ(old_exec, *old_program + " --minimized");
  expected.replace(expected.find(old_exec), old_program->size(), *exec);
  EXPECT_EQ(after, expected);
}

TEST_F(RunningExecutable, AnExecutableWithoutAPathCannotMakeTheSwitch) {
  auto [code, out] = run_child(copy_, "deleted");
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out,
            "make: cannot resolve the path of the running executable: No such file or directory "
            "(os error 2)\n");
  EXPECT_FALSE(fs::exists(copy_));
  EXPECT_FALSE(fs::exists(tmp_.path() / "config"));
}

// --- The desktop's own launcher -----------------------------------------------------------------

std::optional<fs::path> find_in_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0 &&
        fs::is_regular_file(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

// GLib's launcher (gio launch) loads the entry file with its own key-file and command-line
// parsers, then starts the program; the program is the child program, which writes down the
// command line that reached it. An entry is either refused with a text that says why, or
// started exactly as asked.
TEST(DesktopLauncher, GLibStartsExactlyTheCommandOfTheEntry) {
  auto gio = find_in_path("gio");
  if (!gio) BX_SKIP_WITHOUT_TOOL("GLib's gio tool is not installed here");
  TempDir tmp;
  const std::string argument = "50% \"off\" $x `y` \\z %f 'q' %%";
  enum Outcome { kStarts, kRefusedForPercent, kRefusedForBytes };
  struct Case {
    const char* label;
    std::string folder;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"plain", "plain", kStarts},
      {"spaces", " lead  and trail ", kStarts},
      {"quotes", "it's \"quoted\"", kStarts},
      {"backslashes", "back\\slash\\", kStarts},
      {"dollar", "$HOME ${X}", kStarts},
      {"backticks", "`id`", kStarts},
      {"reserved", "a;b|c&d<e>f~g*h?i#j(k)l=m", kStarts},
      {"tab and line breaks", "tab\there\nline\rcr", kStarts},
      {"non-ASCII", "ünï 程序", kStarts},
      {"percent", "100%", kRefusedForPercent},
      {"field code", "%f", kRefusedForPercent},
      {"not UTF-8", "bytes \xff\xfe", kRefusedForBytes},
  };
  const fs::path desktop_file = tmp.path() / "entry.desktop";
  const fs::path record = tmp.path() / "record";
  ScopedEnv env;
  env.set("BX_AUTOSTART_CHILD", "record");
  env.set("BX_AUTOSTART_RECORD", record.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path program = tmp.path() / c.folder / "bx";
    const std::vector<std::string> command = {program.string(), "--minimized", argument};
    auto entry = xdg_autostart_entry(kName, command);
    if (!entry.ok()) {
      if (c.outcome == kRefusedForPercent) {
        EXPECT_EQ(entry.error().text, kPercentRefused + program.string());
      } else if (c.outcome == kRefusedForBytes) {
        EXPECT_EQ(entry.error().text, "a start-at-login entry cannot hold text that is not UTF-8");
      } else {
        ADD_FAILURE() << entry.error().text;
      }
      continue;
    }
    // Whatever is written must start exactly the command.
    fs::create_directories(program.parent_path());
    fs::create_symlink(fs::canonical(BX_AUTOSTART_CHILD_PATH), program);
    std::ofstream(desktop_file, std::ios::binary) << *entry;
    fs::remove(record);

    auto [code, out] = run_shell("exec \"$0\" launch \"$1\" 2>&1", {gio->string(), desktop_file});
    ASSERT_EQ(code, 0) << out << "\n" << *entry;
    // The launcher does not wait for the program it started.
    for (int i = 0; i < 2000 && !fs::exists(record); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(record)) << "nothing started\n" << *entry;
    std::vector<std::string> started;
    std::string bytes = read_file(record);
    for (size_t at = 0; at < bytes.size();) {
      size_t end = bytes.find('\0', at);
      started.push_back(bytes.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(started, command) << *entry;
  }
}

}  // namespace
}  // namespace bx
