// What a test that starts programs must leave behind: nothing. Each such test gives the programs it
// starts a marker in their environment, "BX_TEST_OWNER=<something of its own>"; the environment
// passes from a program to the agents it starts and from those to whatever they start in turn, so
// the marker finds every process that came of the test, wherever it was reparented, whichever
// process group or session it moved to. Their tear-down calls expect_no_process_left: a process
// still running a little while after the test ended its programs fails the test, and is killed so
// that nothing is left for the next one.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

namespace bx::test {

inline constexpr char kOwnerVariable[] = "BX_TEST_OWNER";

// "NAME=VALUE" for the environment of the programs a test starts; value is the test's own (its
// temporary folder, say), so that tests that run side by side never see each other's processes.
// The helper that starts programs (process.h) adds it given Command::owner.
inline std::string owner_marker(const std::string& value) {
  return std::string(kOwnerVariable) + "=" + value;
}

struct MarkedProcess {
  pid_t pid = -1;
  std::string command;  // its command line, arguments separated by spaces
};

namespace detail {

inline std::string read_proc(pid_t pid, const char* what) {
  return read_file("/proc/" + std::to_string(pid) + "/" + what);
}

}  // namespace detail

// The processes that run (zombies left out: they have ended) with marker in their environment.
// A process whose environment cannot be read (another user's, to a test that is not root) is not
// one of the test's.
inline std::vector<MarkedProcess> marked_processes(const std::string& marker) {
  std::vector<MarkedProcess> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str(), &rest, 10);
    if (*rest != '\0' || pid <= 0 || pid == ::getpid()) continue;
    // The environment holds one "NAME=VALUE" after another, each ended by a NUL.
    const std::string environment = detail::read_proc(static_cast<pid_t>(pid), "environ");
    const std::string nul(1, '\0');
    if ((nul + environment).find(nul + marker + nul) == std::string::npos) continue;
    const std::string stat = detail::read_proc(static_cast<pid_t>(pid), "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string command = detail::read_proc(static_cast<pid_t>(pid), "cmdline");
    while (!command.empty() && command.back() == '\0') command.pop_back();
    for (char& c : command) c = c == '\0' ? ' ' : c;
    found.push_back({static_cast<pid_t>(pid), command});
  }
  return found;
}

// Waits up to patience for every process with marker to end. Those that still run then fail the
// test, one line each, and are killed (SIGKILL) and waited for.
inline void expect_no_process_left(const std::string& marker,
                                   std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto limit = std::chrono::steady_clock::now() + patience;
  std::vector<MarkedProcess> left = marked_processes(marker);
  while (!left.empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = marked_processes(marker);
  }
  if (left.empty()) return;
  std::string list;
  for (const auto& p : left) list += "\n  " + std::to_string(p.pid) + ": " + p.command;
  ADD_FAILURE() << "still running " << patience.count() << " ms after the test ended its programs"
                << " (killed now):" << list;
  // A process may start another while it is being killed: go on until none is left.
  const auto kill_limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!left.empty() && std::chrono::steady_clock::now() < kill_limit) {
    for (const auto& p : left) ::kill(p.pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = marked_processes(marker);
  }
  EXPECT_TRUE(left.empty()) << "processes of the test survived SIGKILL";
}

}  // namespace bx::test
