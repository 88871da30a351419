// Process start, signals, waits, whole writes and sleeps, and file operations against the real
// system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

namespace bx::posix {
namespace {

namespace fs = std::filesystem;

std::string read_all(const Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "bx-posix-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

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
  auto p =
      sh("read line; echo \"got $line in $(pwd) $BX_SPAWN_TEST\"; echo err >&2; exit 3", dir.path);
  ASSERT_TRUE(p.ok()) << p.error().text;
  ASSERT_GT(p->pid, 0);
  ASSERT_EQ(::write(p->stdin_write.get(), "hello\n", 6), 6);
  p->stdin_write.reset();
  EXPECT_EQ(read_all(p->stdout_read), "got hello in " + dir.path.string() + " inherited\n");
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
  p->stdin_write.reset();
  ASSERT_TRUE(wait_blocking(p->pid).ok());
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

TEST(Spawn, ProgramsThatCannotRunFailWithTheSystemText) {
  TempDir dir;
  fs::create_directory(dir.path / "a-directory");
  std::ofstream(dir.path / "no-exec") << "#!/bin/sh\n";
  fs::permissions(dir.path / "no-exec", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    fs::path cwd;
    std::string text;
  };
  std::vector<Case> cases = {
      {dir.path / "missing", "/", "No such file or directory (os error 2)"},
      {dir.path / "a-directory", "/", "Permission denied (os error 13)"},
      {dir.path / "no-exec", "/", "Permission denied (os error 13)"},
      {"/bin/true", dir.path / "missing-cwd", "No such file or directory (os error 2)"},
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
  auto p = spawn_with_pipes("/usr/bin/localedef", {"-c", "-i", source, "-f", charmap, out.string()},
                            "/");
  if (!p.ok()) return false;
  p->stdin_write.reset();
  read_all(p->stdout_read);
  read_all(p->stderr_read);
  (void)wait_blocking(p->pid);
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
      if (!make_locale(compiled.path, l.name.substr(0, dot), l.name.substr(dot + 1))) {
        std::cout << "cannot compile the locale " << l.name << " here; its case is left out\n";
        continue;
      }
    }
    {
      ScopedEnv env;
      for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) env.set(v, nullptr);
      env.set("LOCPATH", l.compiled ? compiled.path.c_str() : nullptr);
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
  fs::path shared = dir.path / "shared";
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
  EXPECT_EQ(write_file(dir.path / "missing" / "f", "x").error().text,
            "No such file or directory (os error 2)");
  EXPECT_EQ(write_file("/dev/full", "x").error().text, "No space left on device (os error 28)");
  EXPECT_EQ(set_mode(dir.path / "missing", 0600).error().text,
            "No such file or directory (os error 2)");
  EXPECT_FALSE(stat_path(dir.path / "missing").ok());
  EXPECT_TRUE(stat_path(nested).ok());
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
          written = write_all(write_end.get(), bytes);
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

}  // namespace
}  // namespace bx::posix
