// Process start, signals, waits, whole writes and sleeps, and file operations against the real
// system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/posix/dirs.h"
#include "platform/posix/environment.h"
#include "platform/posix/fs.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/required_tool.h"

namespace bx::posix {
namespace {

namespace fs = std::filesystem;

using test::read_all;
using test::TempDir;

// Sets and removes environment variables, and puts the earlier values back at the end.
class ScopedEnv {
 public:
  void set(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

Result<SpawnedProcess> sh(const std::string& script, const fs::path& cwd = "/") {
  return spawn_with_pipes("/bin/sh", {"-c", script}, cwd);
}

TEST(Spawn, GivesThePipesArgumentsWorkingDirectoryAndEnvironment) {
  TempDir dir;
  ::setenv("BX_SPAWN_TEST", "inherited", 1);
  auto p = sh("read line; echo \"got $line in $(pwd) $BX_SPAWN_TEST\"; echo err >&2; exit 3",
              dir.path());
  ASSERT_TRUE(p.ok()) << p.error().text;
  ASSERT_GT(p->pid, 0);
  ASSERT_EQ(::write(p->stdin_write.get(), "hello\n", 6), 6);
  p->stdin_write.reset();
  EXPECT_EQ(read_all(p->stdout_read), "got hello in " + dir.path().string() + " inherited\n");
  EXPECT_EQ(read_all(p->stderr_read), "err\n");
  auto status = wait_blocking(p->pid);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(Spawn, ChildSeesOnlyItsThreeDescriptorsAndDefaultSignals) {
  // The shell ignores SIGPIPE and SIGTERM may be blocked on its threads; the child starts clean.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // As a library of the shell might leave it: open across exec.
  constexpr int kForeign = 77;
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(opened, kForeign), kForeign);
  ::close(opened);
  auto p = sh("echo $(ls /proc/self/fd); grep -E '^(SigIgn|SigBlk)' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(p.ok());
  std::istringstream out(read_all(p->stdout_read));
  std::string line;
  std::getline(out, line);
  std::istringstream listed(line);
  std::set<int> child_fds;
  for (int fd; listed >> fd;) child_fds.insert(fd);
  for (int i : {0, 1, 2}) EXPECT_TRUE(child_fds.count(i)) << i;
  // The shell's own ends of the pipes stay with the shell.
  for (int mine :
       {p->stdin_write.get(), p->stdout_read.get(), p->stderr_read.get(), p->pidfd.get()}) {
    EXPECT_FALSE(child_fds.count(mine)) << "descriptor " << mine << " leaked into the child";
  }
  EXPECT_FALSE(child_fds.count(kForeign)) << "a descriptor open across exec leaked";
  ::close(kForeign);
  while (std::getline(out, line)) {
    if (line.empty()) continue;
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << line;
    EXPECT_EQ(mask & (1ull << (SIGTERM - 1)), 0u) << line;
  }
  ASSERT_TRUE(wait_blocking(p->pid).ok());
}

TEST(Spawn, ChildLeadsAProcessGroupOfItsOwn) {
  // So that a terminal's Ctrl-C, sent to the shell's group, does not reach it.
  auto p = sh("read x");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(::getpgid(p->pid), p->pid);
  EXPECT_NE(::getpgid(p->pid), ::getpgrp());
  EXPECT_TRUE(send_signal_to_group(p->pid, 0).ok());
  // Ids that kill() reads as the caller's own group, init's, or every process are never sent to
  // (signal 0 only asks whether a send would reach anyone).
  for (pid_t leader : {0, 1, -1, -p->pid}) {
    auto sent = send_signal_to_group(leader, 0);
    ASSERT_FALSE(sent.ok()) << leader;
    EXPECT_EQ(sent.error().text, "No such process (os error 3)") << leader;
  }
  p->stdin_write.reset();
  ASSERT_TRUE(wait_blocking(p->pid).ok());
  // Once reaped, its id may be anyone's: the group is no longer signalled.
  auto after = send_signal_to_group(p->pid, 0);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "No child processes (os error 10)");
}

TEST(Spawn, ChildrenAndFolderLookUpsUseTheEnvironmentTakenAtTheStart) {
  // In a process of its own, as the copy is kept until the process ends.
  EXPECT_EXIT(
      {
        ::setenv("BX_EARLY", "early", 1);
        ::setenv("XDG_DATA_HOME", "/early/data", 1);
        freeze_environment();
        // As the graphics stack does while the program runs.
        ::setenv("BX_LATE", "late", 1);
        ::setenv("BX_EARLY", "changed", 1);
        ::setenv("XDG_DATA_HOME", "/late/data", 1);
        auto p = sh("echo \"${BX_EARLY-unset} ${BX_LATE-unset}\"");
        std::string out = p.ok() ? read_all(p->stdout_read) : "cannot start\n";
        if (p.ok()) (void)wait_blocking(p->pid);
        auto data = app_data_dir("com.example");
        std::string dir = data.ok() ? data->string() : data.error().text;
        std::fprintf(stderr, "child saw: %sdata folder: %s\n", out.c_str(), dir.c_str());
        std::_Exit(out == "early unset\n" && dir == "/early/data/com.example" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Environment, RelativeBaseDirectoriesLeaveOnlyTheLiveEnvironment) {
  struct Case {
    const char* name;
    const char* started;
    const char* live;  // none: unset
  };
  static const Case cases[] = {
      {"XDG_DATA_HOME", "data", nullptr},
      {"XDG_CONFIG_HOME", "./config", nullptr},
      {"XDG_STATE_HOME", "~/state", nullptr},
      {"XDG_CACHE_HOME", "/abs/cache", "/abs/cache"},
      {"XDG_RUNTIME_DIR", "run/user/0", nullptr},
      {"XDG_DATA_DIRS", "share:/usr/share::/opt/share", "/usr/share:/opt/share"},
      {"XDG_CONFIG_DIRS", "etc/xdg:more", nullptr},
      {"XDG_SESSION_TYPE", "x11", "x11"},  // not a folder
  };
  // In a process of its own, as the started copy is kept until the process ends.
  EXPECT_EXIT(
      {
        for (const Case& c : cases) ::setenv(c.name, c.started, 1);
        freeze_environment();
        drop_relative_base_directories();
        bool right = true;
        for (const Case& c : cases) {
          const char* live = ::getenv(c.name);
          const std::string shown = live != nullptr ? live : "(unset)";
          const auto started = started_environment_value(c.name);
          if ((live == nullptr) != (c.live == nullptr) || (live && shown != c.live) ||
              started != std::optional<std::string>(c.started)) {
            std::fprintf(stderr, "%s: live %s, started %s\n", c.name, shown.c_str(),
                         started.value_or("(unset)").c_str());
            right = false;
          }
        }
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The program raises its soft limit on open files for the web engine; the children it starts get
// the one it started with, also after the limit was raised further (as the web engine does).
TEST(OpenFiles, RaisedForTheProgramAndGivenBackToItsChildren) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, rlim_t{4096}) << "this test lowers a hard limit of at least 4096";
  struct Case {
    const char* name;
    rlim_t soft, hard, wanted, needed;
    bool raised_later;
    std::string failure;  // empty: the raise succeeds
    rlim_t soft_after;
  };
  const std::vector<Case> cases = {
      {"raised to what is wanted", 32, 4096, 1024, 256, false, "", 1024},
      {"raised as far as the hard limit", 32, 512, 1024, 256, false, "", 512},
      {"never lowered", 2048, 4096, 1024, 256, false, "", 2048},
      {"raised further later", 32, 4096, 256, 256, true, "", 4096},
      {"a hard limit too low", 32, 100, 1024, 256, false,
       "the hard limit on open files is 100; at least 256 are needed", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&c] {
      rlimit start{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &start) != 0) std::_Exit(2);
      Status raised = raise_open_file_limit(c.wanted, c.needed);
      std::string failure = raised ? "" : raised.error().text;
      if (c.raised_later) {
        rlimit more{c.hard, c.hard};
        ::setrlimit(RLIMIT_NOFILE, &more);
      }
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      auto p = sh("ulimit -S -n; ulimit -H -n");
      std::string child = p.ok() ? read_all(p->stdout_read) : "cannot start\n";
      if (p.ok()) (void)wait_blocking(p->pid);
      const std::string expected = std::to_string(c.soft) + "\n" + std::to_string(c.hard) + "\n";
      std::fprintf(stderr, "failure: %s\nsoft after: %llu\nchild saw: %s", failure.c_str(),
                   static_cast<unsigned long long>(now.rlim_cur), child.c_str());
      std::_Exit(failure == c.failure && now.rlim_cur == c.soft_after && child == expected ? 0 : 1);
    };
    // In a process of its own: the limit kept for the children is the first one seen.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
  }
}

TEST(Spawn, ProgramsThatCannotRunFailWithTheSystemText) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  std::ofstream(dir.path() / "no-exec") << "#!/bin/sh\n";
  fs::permissions(dir.path() / "no-exec", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    fs::path cwd;
    std::string text;
  };
  std::vector<Case> cases = {
      {dir.path() / "missing", "/", "No such file or directory (os error 2)"},
      {dir.path() / "a-directory", "/", "Permission denied (os error 13)"},
      {dir.path() / "no-exec", "/", "Permission denied (os error 13)"},
      {"/bin/true", dir.path() / "missing-cwd", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto p = spawn_with_pipes(c.program, {}, c.cwd);
    ASSERT_FALSE(p.ok()) << c.program;
    EXPECT_EQ(p.error().text, c.text) << c.program;
  }
  // No child was left behind to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Compiles a locale into dir, where LOCPATH finds it; false when this machine cannot.
bool make_locale(const fs::path& dir, const std::string& source, const std::string& charmap) {
  const fs::path out = dir / (source + "." + charmap);
  test::Command command;
  command.argv = {"/usr/bin/localedef", "-c", "-i", source, "-f", charmap, out.string()};
  command.cwd = "/";
  (void)test::run(command);
  return fs::exists(out / "LC_MESSAGES");
}

TEST(Errors, SystemTextsAreTheSameEnglishInEveryLocale) {
  // As the toolkit does at its start: the locale comes from the environment. The texts end up in
  // page scripts and must stay UTF-8, whatever the locale's encoding and language.
  TempDir compiled;
  struct Locale {
    const char* variable;  // LC_ALL or LANG
    std::string name;
    bool compiled;  // made here with localedef, else one that every system has
  };
  const std::vector<Locale> locales = {
      {"LANG", "C.UTF-8", false},
      {"LC_ALL", "fr_FR.ISO-8859-1", true},
      {"LANG", "ru_RU.KOI8-R", true},
  };
  struct Case {
    int err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {ENOTDIR, "Not a directory (os error 20)"},
      {ENOSPC, "No space left on device (os error 28)"},
      {ECHILD, "No child processes (os error 10)"},
      {4242, "Unknown error 4242 (os error 4242)"},
  };
  for (const auto& l : locales) {
    SCOPED_TRACE(std::string(l.variable) + "=" + l.name);
    if (l.compiled) {
      size_t dot = l.name.find('.');
      if (!make_locale(compiled.path(), l.name.substr(0, dot), l.name.substr(dot + 1))) {
        std::cout << "cannot compile the locale " << l.name << " here; its case is left out\n";
        continue;
      }
    }
    {
      ScopedEnv env;
      for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) env.set(v, nullptr);
      env.set("LOCPATH", l.compiled ? compiled.path().c_str() : nullptr);
      env.set(l.variable, l.name.c_str());
      const char* set = ::setlocale(LC_ALL, "");
      ASSERT_NE(set, nullptr);
      std::vector<std::string> texts;
      for (const auto& c : cases) texts.push_back(os_error_text(c.err));
      ::setlocale(LC_ALL, "C");
      for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(texts[i], cases[i].text);
    }
  }
}

TEST(Wait, NoHangSeesRunningThenEndedAndSignals) {
  auto p = sh("read x; exit 0");
  ASSERT_TRUE(p.ok());
  auto running = wait_nohang(p->pid);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(wait_pidfd_readable(p->pidfd, 0));
  ASSERT_TRUE(send_signal(p->pid, SIGKILL).ok());
  EXPECT_TRUE(wait_pidfd_readable(p->pidfd, -1));
  auto ended = wait_nohang(p->pid);
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE(WIFSIGNALED(**ended));
  EXPECT_EQ(WTERMSIG(**ended), SIGKILL);
  // Once reaped, a wait fails with the system's text.
  auto again = wait_blocking(p->pid);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "No child processes (os error 10)");
}

TEST(Files, CreateDirAllWriteFileAndSetMode) {
  TempDir dir;
  // The usual mask, which lets everyone read what is created with the default modes.
  mode_t old_mask = ::umask(022);
  fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  fs::path nested = shared / "a" / "b" / "c";
  EXPECT_TRUE(create_dir_all(nested).ok());
  EXPECT_TRUE(create_dir_all(nested).ok());  // existing is fine
  EXPECT_TRUE(create_dir_all(shared).ok());
  // Every folder made is private, the missing parents too; one that was there keeps its mode.
  struct Folder {
    fs::path path;
    fs::perms mode;
  };
  for (const Folder& f : std::vector<Folder>{{shared, fs::perms(0755)},
                                             {shared / "a", fs::perms(0700)},
                                             {shared / "a" / "b", fs::perms(0700)},
                                             {nested, fs::perms(0700)}}) {
    EXPECT_EQ(fs::status(f.path).permissions(), f.mode) << f.path;
  }

  fs::path file = nested / "f.txt";
  EXPECT_TRUE(write_file(file, "first, longer content").ok());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));  // private from its creation
  fs::permissions(file, fs::perms(0640));
  EXPECT_TRUE(write_file(file, "second").ok());  // truncates
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "second");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  EXPECT_TRUE(set_mode(file, 0600).ok());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  ::umask(old_mask);

  EXPECT_EQ(create_dir_all(file / "below-a-file").error().text, "Not a directory (os error 20)");
  EXPECT_EQ(write_file(dir.path() / "missing" / "f", "x").error().text,
            "No such file or directory (os error 2)");
  EXPECT_EQ(write_file("/dev/full", "x").error().text, "No space left on device (os error 28)");
  EXPECT_EQ(set_mode(dir.path() / "missing", 0600).error().text,
            "No such file or directory (os error 2)");
  EXPECT_FALSE(stat_path(dir.path() / "missing").ok());
  EXPECT_TRUE(stat_path(nested).ok());
}

// Folders of another account (made by "nobody", as root) and the user's own, opened to all.
TEST(Files, PrivateDirRefusesAFolderOfAnotherAccountAndClosesTheUsersOwn) {
  if (::geteuid() != 0) BX_SKIP_WITHOUT_TOOL("root, to make folders of another account");
  constexpr uid_t kNobody = 65534;
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  // A shared folder of another account, as /tmp or an XDG_DATA_HOME for all can be: what the user
  // makes inside is the user's.
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
  auto theirs = [&](const fs::path& p) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::all);
    EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  };
  auto own = [&](const fs::path& p, fs::perms mode) {
    fs::create_directories(p);
    fs::permissions(p, mode);
  };
  const std::string refused = "the folder belongs to another account (uid 65534)";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;  // what is at the path before the call
    std::string error;                          // empty: made, or kept, private
    fs::path checked;                           // where the folder really is, when not the path
  };
  const std::vector<Case> cases = {
      {"missing, with missing parents", [](const fs::path&) {}, "", {}},
      {"own and open to all", [&](const fs::path& p) { own(p, fs::perms::all); }, "", {}},
      {"own, for the group to read", [&](const fs::path& p) { own(p, fs::perms(0750)); }, "", {}},
      {"own and private", [&](const fs::path& p) { own(p, fs::perms(0700)); }, "", {}},
      {"another account's", theirs, refused, {}},
      {"a link to an own folder open to all",
       [&](const fs::path& p) {
         own(shared / "mine-elsewhere", fs::perms(0755));
         fs::create_directories(p.parent_path());
         fs::create_directory_symlink(shared / "mine-elsewhere", p);
       },
       "", shared / "mine-elsewhere"},
      {"a link to another account's folder",
       [&](const fs::path& p) {
         theirs(shared / "theirs-elsewhere");
         fs::create_directories(p.parent_path());
         fs::create_directory_symlink(shared / "theirs-elsewhere", p);
       },
       refused, shared / "theirs-elsewhere"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = shared / ("case-" + std::to_string(++n)) / "parent" / "app";
    c.make(path);
    const fs::path real = c.checked.empty() ? path : c.checked;
    for (auto* create : {&create_dir_all, &create_private_dir}) {
      const bool is_private = create == &create_private_dir;
      SCOPED_TRACE(is_private ? "create_private_dir" : "create_dir_all");
      const fs::perms before = fs::status(real).permissions();
      Status s = (*create)(path);
      if (!c.error.empty()) {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().text, c.error);
        EXPECT_EQ(fs::status(real).permissions(), before) << "the refused folder was changed";
        EXPECT_TRUE(fs::is_empty(real)) << "something was written into the refused folder";
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.error().text;
      EXPECT_TRUE(fs::is_directory(path));
      if (is_private) {
        EXPECT_EQ(fs::status(real).permissions(), fs::perms(0700));
        EXPECT_EQ(fs::is_symlink(path), !c.checked.empty());
      }
    }
  }
  // Missing parents are made private; the shared folder that was there is left as it was.
  EXPECT_EQ(fs::status(shared / "case-1" / "parent").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(shared / "case-1").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all | fs::perms::sticky_bit);
  ::umask(old_mask);
}

// The kernel answers every write to the file's descriptor with 0, as a file system that takes no
// byte does: a seccomp filter in a child process lets those writes "fail" with error number 0.
// The child is forked, not started with the tests' helper (tests/support/process.h): what runs
// under the filter is this program's own write_file, called in the child.
TEST(Files, WriteThatStoresNoByteFailsWithItsOwnText) {
  TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    };
    // write_file's open gets the lowest free descriptor.
    const int next = ::dup(report[1]);
    ::close(next);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(next), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      say("no seccomp: " + std::string(std::strerror(errno)));
    }
    Status s = write_file(dir.path() / "config.json", "{}\n");
    say(s.ok() ? "written" : s.error().text);
  }
  ::close(report[1]);
  std::string said = read_all(Fd(report[0]));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (said.starts_with("no seccomp")) BX_SKIP_WITHOUT_TOOL(said);
  EXPECT_EQ(said, "failed to write whole buffer");
  // The file was made before the write, and stays.
  EXPECT_TRUE(fs::exists(dir.path() / "config.json"));
  EXPECT_EQ(fs::file_size(dir.path() / "config.json"), 0u);
}

TEST(Dirs, DataFolderFollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string expected;  // empty: a failure
  };
  std::vector<Case> cases = {
      {"/x/data", "/h", "/x/data/com.example"},
      {"relative", "/h", "/h/.local/share/com.example"},
      {nullptr, "/h", "/h/.local/share/com.example"},
      {nullptr, "", ""},
      {nullptr, "relative", ""},
  };
  std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  const char* saved_xdg = getenv("XDG_DATA_HOME");
  std::string saved_xdg_text = saved_xdg ? saved_xdg : "";
  for (const auto& c : cases) {
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", c.home, 1);
    auto dir = app_data_dir("com.example");
    if (c.expected.empty()) {
      EXPECT_FALSE(dir.ok()) << c.home;
    } else {
      ASSERT_TRUE(dir.ok()) << c.home;
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg)
    ::setenv("XDG_DATA_HOME", saved_xdg_text.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  auto exe = executable_dir();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(fs::exists(*exe / "posix_test"));
}

// Runs work on a thread of its own and sends that thread a signal again and again until work
// returns, calling between after each signal. The signal's handler does nothing and does not ask
// for interrupted calls to be restarted, so each one that lands fails a call with EINTR or cuts it
// short, as a signal handler of the graphics stack or a debugger can.
void run_interrupted(const std::function<void()>& work, const std::function<void()>& between) {
  struct sigaction quiet {};
  struct sigaction old {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) {
    ::pthread_kill(worker.native_handle(), SIGUSR1);
    between();
  }
  worker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
}

// Also on a descriptor left non-blocking (as launchers and terminals may leave standard output): a
// full pipe is waited for, not taken for a failure.
TEST(Io, WriteAllWritesEveryByteThoughSignalsCutWritesShort) {
  for (bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    if (non_blocking) {
      ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
    }
    // Far more than the pipe holds, so that the writer waits for the reader many times over.
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    bool written = false;
    std::string received;
    bool ended = false;
    auto read_some = [&] {
      char buf[4096];
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      if (n == 0) ended = true;
    };
    run_interrupted(
        [&] {
          written = write_all(write_end.get(), bytes).ok();
          write_end.reset();
        },
        [&, signals = 0]() mutable {
          // Every other signal finds the pipe still full and the writer waiting in a write (or a
          // wait for room) that has not moved a byte yet, so that such a call is interrupted as
          // well as one cut short.
          if (++signals % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          } else if (!ended) {
            read_some();
          }
        });
    while (!ended) read_some();
    EXPECT_TRUE(written);
    ASSERT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes) << "the bytes arrived changed or out of order";
  }
}

TEST(Io, SleepForLastsTheWholeDurationThoughSignalsInterruptIt) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::duration slept{};
  run_interrupted(
      [&] {
        auto start = std::chrono::steady_clock::now();
        sleep_for(50ms);
        slept = std::chrono::steady_clock::now() - start;
      },
      [] { std::this_thread::sleep_for(1ms); });
  EXPECT_GE(slept, 50ms);
}

// poll() waits for ever on a negative timeout, and returns early on one rounded down.
TEST(Io, PollTimeoutUntilADeadlineRoundsUpStopsAtZeroAndCapsAtIntMax) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto far_future = Clock::time_point::max();
  constexpr int kMax = std::numeric_limits<int>::max();
  struct Case {
    const char* name;
    Clock::time_point deadline;
    int expected;
  };
  const Case cases[] = {
      {"long past", now - 24h, 0},
      {"a nanosecond past", now - 1ns, 0},
      {"a millisecond and a half past", now - 1500us, 0},
      {"exactly now", now, 0},
      {"a nanosecond ahead", now + 1ns, 1},
      {"under a millisecond ahead", now + 999us, 1},
      {"exactly a millisecond ahead", now + 1ms, 1},
      {"just over a millisecond ahead", now + 1ms + 1ns, 2},
      {"a minute ahead", now + 1min, 60000},
      {"the largest timeout ahead", now + std::chrono::milliseconds(kMax), kMax},
      {"beyond the largest timeout", now + std::chrono::milliseconds(kMax) + 1ns, kMax},
      {"no limit", far_future, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(poll_timeout_until(c.deadline, now), c.expected) << c.name;
  }
  // From the clock itself: a deadline gone by never means "no limit".
  EXPECT_EQ(poll_timeout_until(Clock::now() - 1ms), 0);
  EXPECT_EQ(poll_timeout_until(far_future), kMax);
}

}  // namespace
}  // namespace bx::posix
