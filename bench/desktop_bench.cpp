// desktop_bench: the desktop program's start-up time and memory next to a bare Qt WebEngine window
// (bare_webengine, the yardstick), both shown on one private X display.
//
// Build: cmake --build build/qt --target desktop_bench (brings the program, the yardstick and the
// stand-in agent along). Run as root on an otherwise idle machine, with Xvfb and trayer installed:
//
//   build/qt/bench/desktop_bench [options]
//     --rounds N               measured rounds, program and yardstick alternating (5)
//     --warmup N               unmeasured launches of each first, so that the first measured one
//                              does not alone pay for a cold disk cache (1)
//     --settle MS              wait between the panel showing and the memory reading (3000)
//     --agent-delay MS         how long the program's agent leaves the start-up page up (5000)
//     --env NAME=VALUE         extra environment for both (repeatable), e.g.
//                              --env QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
//     --program-env NAME=VALUE extra environment for the program only
//     --baseline-env NAME=VALUE extra environment for the yardstick only
//     --baseline-arg ARG       an option for bare_webengine: --menu-bar, --tray, --disk-cache
//     --baseline-persistent    the yardstick keeps a persistent profile in its data folder
//     --baseline-via-start     the yardstick's memory is read in the launch that shows the start-up
//                              page and moves on to the panel after the agent delay, as the program
//                              does, instead of in a launch that opens the panel directly
//     --only program|baseline  launch one side only (the other's column stays empty)
//     --program PATH           measure another build of the program (default: the one built
//                              with this bench), e.g. one trying out a change
//     --no-tray-host           no system tray on the display
//     --verbose                every memory reading broken down by process
//     --tray-flood N           instead of the comparison: the program alone, with an agent that
//                              sends N status lines once the panel shows, frpc running and stopped
//                              by turns, so that each line changes the tray picture; prints the
//                              program's resident memory before, during (each second) and after
//
// Start-up is the time from just before the process is spawned to the start-up page's background
// at the centre of the window. Memory is read once the panel shows and the settle time has passed,
// over the process and all its descendants (the web engine's helpers), in two ways:
//   - PSS: the proportional set sizes (Pss of smaps_rollup) summed;
//   - own pages: the distinct physical pages that the tree maps, each counted once.
// PSS divides a shared page among every process on the machine that maps it, so it drops while
// anything else maps the same libraries (another web-engine program, a GUI test run); own pages do
// not move with that and are the figure to compare on a shared machine (they need root). The agent
// and its descendants are left out of both and reported on their own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context/assets.h"
#include "tests/support/files.h"
#include "tests/support/x_display.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr uint32_t kStartupColour = 0xf5f6f8;
// Far from the start-up page's colour and from the white of an empty view.
constexpr uint32_t kPanelColour = 0x2e8b57;
constexpr char kPanelCss[] = "#2e8b57";
constexpr char kPanelText[] = "bench panel";
constexpr char kProgramTitle[] = "Brelnovax FRP";
constexpr char kBaselineTitle[] = "bare";
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr auto kShowTimeout = std::chrono::seconds(60);

// Thrown rather than exiting, so that the display, the servers and the folders are cleaned up.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& message) { throw BenchError(message); }

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

// Called where the bench waits, so that Ctrl-C ends it through the same clean-up.
void check_interrupt() {
  if (interrupted) die("interrupted");
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void sleep_interruptibly(long ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    check_interrupt();
    sleep_ms(std::min<long>(20, ms));
  }
}

struct Options {
  int rounds = 5;
  int warmup = 1;
  long settle_ms = 3000;
  long agent_delay_ms = 5000;
  Env env_both;
  Env env_program;
  Env env_baseline;
  std::vector<std::string> baseline_args;
  bool baseline_persistent = false;
  bool baseline_via_start = false;
  bool run_program = true;
  bool run_baseline = true;
  bool tray_host = true;
  bool verbose = false;
  long tray_flood = 0;
  std::string program = BX_PROGRAM_PATH;
};

std::pair<std::string, std::string> split_assignment(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) die("expected NAME=VALUE, got \"" + text + "\"");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

Options parse_options(int argc, char** argv) {
  Options o;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  auto number = [&](int& i, long min) {
    std::string text = value(i);
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < min) die("bad number for " + std::string(argv[i - 1]));
    return n;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds") {
      o.rounds = int(number(i, 1));
    } else if (arg == "--warmup") {
      o.warmup = int(number(i, 0));
    } else if (arg == "--settle") {
      o.settle_ms = number(i, 0);
    } else if (arg == "--agent-delay") {
      o.agent_delay_ms = number(i, 0);
    } else if (arg == "--env") {
      o.env_both.push_back(split_assignment(value(i)));
    } else if (arg == "--program-env") {
      o.env_program.push_back(split_assignment(value(i)));
    } else if (arg == "--baseline-env") {
      o.env_baseline.push_back(split_assignment(value(i)));
    } else if (arg == "--baseline-arg") {
      o.baseline_args.push_back(value(i));
    } else if (arg == "--baseline-persistent") {
      o.baseline_persistent = true;
    } else if (arg == "--baseline-via-start") {
      o.baseline_via_start = true;
    } else if (arg == "--only") {
      std::string side = value(i);
      if (side != "program" && side != "baseline") die("--only takes program or baseline");
      o.run_program = side == "program";
      o.run_baseline = side == "baseline";
    } else if (arg == "--no-tray-host") {
      o.tray_host = false;
    } else if (arg == "--program") {
      o.program = value(i);
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--tray-flood") {
      o.tray_flood = number(i, 2);
    } else {
      die("unknown option " + arg + " (see the comment at the top of bench/desktop_bench.cpp)");
    }
  }
  return o;
}

using bx::test::TempDir;

// This process's environment with the given variables set; later assignments win.
std::vector<std::string> make_environment(const std::vector<const Env*>& layers) {
  std::map<std::string, std::string> set;
  for (const Env* layer : layers) {
    for (const auto& [name, value] : *layer) set[name] = value;
  }
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (set.count(entry.substr(0, entry.find('='))) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  fs::path cwd;
  int stdin_fd = -1;   // /dev/null when -1
  int stdout_fd = -1;  // the log when -1
  fs::path log = "/dev/null";
};

pid_t spawn(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, command.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, command.log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  if (command.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, command.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  }
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : command.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + command.argv[0] + ": " + std::strerror(rc));
  return pid;
}

// ---- the process tree ------------------------------------------------------------------------

struct ProcStat {
  pid_t ppid = 0;
  unsigned long long start_time = 0;  // tells a pid apart from a later process given the same pid
};

std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name in parentheses may itself hold spaces and parentheses.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  ProcStat stat;
  rest >> field >> stat.ppid;  // state, ppid
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  rest >> stat.start_time;
  if (!rest) return std::nullopt;
  return stat;
}

using Tree = std::map<pid_t, ProcStat>;

// root and all its descendants as they are now.
Tree snapshot_tree(pid_t root) {
  std::multimap<pid_t, std::pair<pid_t, ProcStat>> children;
  Tree tree;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    auto stat = read_stat(pid);
    if (!stat) continue;
    if (pid == root) tree[pid] = *stat;
    children.emplace(stat->ppid, std::make_pair(pid, *stat));
  }
  if (tree.empty()) return tree;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      tree[it->second.first] = it->second.second;
      todo.push_back(it->second.first);
    }
  }
  return tree;
}

std::string read_link(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

std::string cmdline_type(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string arg;
  while (std::getline(in, arg, '\0')) {
    if (arg.starts_with("--type=")) return arg.substr(7);
  }
  return "";
}

struct Smaps {
  long rss_kb = 0;
  long pss_kb = 0;
  long pss_anon_kb = 0;
  long pss_file_kb = 0;
};

std::optional<Smaps> read_smaps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  Smaps s;
  std::string key;
  long kb = 0;
  std::string unit;
  bool any = false;
  while (in >> key) {
    if (key.ends_with(":") && in >> kb >> unit) {
      any = true;
      if (key == "Rss:") s.rss_kb = kb;
      if (key == "Pss:") s.pss_kb = kb;
      if (key == "Pss_Anon:") s.pss_anon_kb = kb;
      if (key == "Pss_File:") s.pss_file_kb = kb;
    } else {
      in.clear();
      in.ignore(1 << 20, '\n');
    }
  }
  if (!any) return std::nullopt;
  return s;
}

// The physical frames a process maps now, one entry per present page. Proportional set sizes
// divide a shared page among every process on the machine that maps it, so another program
// running the same web engine meanwhile lowers them; counting the tree's own frames instead gives
// what the tree takes by itself, whoever else runs. Needs root (frame numbers read as 0 otherwise).
std::vector<uint64_t> mapped_frames(pid_t pid) {
  std::vector<uint64_t> frames;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream smaps(dir + "/smaps");
  int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (!smaps || pagemap < 0) {
    if (pagemap >= 0) ::close(pagemap);
    return frames;
  }
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t start = 0, end = 0;
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(line[0])) {
      if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end) != 2) start = end = 0;
    } else if (line.starts_with("Rss:") && std::strtol(line.c_str() + 4, nullptr, 10) > 0) {
      ranges.emplace_back(start, end);  // ranges only reserved have nothing to look at
    }
  }
  std::vector<uint64_t> entries;
  for (const auto& [from, to] : ranges) {
    entries.resize((to - from) / page);
    ssize_t n = ::pread(pagemap, entries.data(), entries.size() * sizeof(uint64_t),
                        off_t(from / page * sizeof(uint64_t)));
    for (ssize_t i = 0; i < n / ssize_t(sizeof(uint64_t)); ++i) {
      const uint64_t e = entries[size_t(i)];
      if ((e >> 63) & 1) frames.push_back(e & ((uint64_t(1) << 55) - 1));
    }
  }
  ::close(pagemap);
  return frames;
}

// The shared zero page backs every anonymous page that was read but never written; smaps leaves
// it out, and so must the frame count.
uint64_t zero_page_frame() {
  static const uint64_t frame = [] {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    void* p = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return uint64_t(0);
    (void)*static_cast<volatile const char*>(p);
    uint64_t entry = 0;
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      if (::pread(fd, &entry, sizeof entry, off_t(uintptr_t(p) / page * sizeof entry)) !=
          ssize_t(sizeof entry)) {
        entry = 0;
      }
      ::close(fd);
    }
    ::munmap(p, page);
    return entry & ((uint64_t(1) << 55) - 1);
  }();
  return frame;
}

struct TreeMemory {
  long pss_kb = 0;
  long own_kb = 0;  // the tree's distinct frames; 0 when they cannot be read
  long agent_pss_kb = 0;
  int processes = 0;
  std::vector<std::string> detail;
};

TreeMemory measure_tree(pid_t root, const std::string& agent_exe) {
  Tree tree = snapshot_tree(root);
  TreeMemory memory;
  struct Member {
    pid_t pid;
    std::string role;
    bool agent;
  };
  std::vector<Member> members;
  std::map<pid_t, std::string> role;
  // Parents come before their children in pid order only by chance; walk down from the root.
  std::function<void(pid_t, bool)> visit = [&](pid_t pid, bool in_agent) {
    const std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    in_agent = in_agent || (!agent_exe.empty() && exe == agent_exe);
    std::string type = cmdline_type(pid);
    pid_t ppid = tree[pid].ppid;
    if (in_agent) {
      role[pid] = "agent";
    } else if (pid == root) {
      role[pid] = "main";
    } else if (role[ppid] == "zygote") {
      role[pid] = "forked by zygote";
    } else {
      role[pid] = type.empty() ? fs::path(exe).filename().string() : type;
    }
    members.push_back({pid, role[pid], in_agent});
    for (const auto& [child, stat] : tree) {
      if (stat.ppid == pid && child != pid) visit(child, in_agent);
    }
  };
  if (tree.count(root) != 0) visit(root, false);

  std::map<pid_t, std::vector<uint64_t>> frames;
  std::unordered_map<uint64_t, int> sharers;
  const uint64_t zero = zero_page_frame();
  for (const Member& m : members) {
    if (m.agent) continue;
    auto& own = frames[m.pid] = mapped_frames(m.pid);
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    std::erase_if(own, [zero](uint64_t f) { return f == zero; });
    for (uint64_t f : own) ++sharers[f];
  }
  const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  // Frame numbers read as 0 without the right to see them: no figure rather than a wrong one.
  const bool frames_known = !sharers.empty() && sharers.count(0) == 0;
  if (frames_known) memory.own_kb = long(sharers.size()) * page_kb;

  for (const Member& m : members) {
    auto s = read_smaps(m.pid);
    if (!s) continue;
    if (m.agent) {
      memory.agent_pss_kb += s->pss_kb;
    } else {
      memory.pss_kb += s->pss_kb;
      ++memory.processes;
    }
    // The process's share of the tree's own frames, a shared frame split among its sharers in the
    // tree.
    double share_kb = 0;
    if (frames_known && !m.agent) {
      for (uint64_t f : frames[m.pid]) share_kb += double(page_kb) / sharers[f];
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "      pid %-7d %-17s Pss %6.1f MiB (anon %6.1f, file %6.1f), Rss %6.1f MiB, "
                  "share of own pages %6.1f MiB",
                  int(m.pid), m.role.c_str(), s->pss_kb / 1024.0, s->pss_anon_kb / 1024.0,
                  s->pss_file_kb / 1024.0, s->rss_kb / 1024.0, share_kb / 1024.0);
    memory.detail.push_back(line);
  }
  return memory;
}

// Ends root gracefully (SIGTERM, as at logout) and waits until every process of its tree is gone,
// so that no helper of one launch still runs during the next.
void stop_tree(pid_t root, bool& root_reaped) {
  Tree members = snapshot_tree(root);
  members.erase(root);
  if (!root_reaped) {
    ::kill(root, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (::waitpid(root, nullptr, WNOHANG) != root) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "desktop_bench: pid %d ignored SIGTERM; killing it\n", int(root));
        ::kill(root, SIGKILL);
        ::waitpid(root, nullptr, 0);
        break;
      }
      sleep_ms(10);
    }
    root_reaped = true;
  }
  // This process is their subreaper: the helpers that outlive their parent come back here.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!members.empty()) {
    for (auto it = members.begin(); it != members.end();) {
      pid_t pid = it->first;
      bool gone = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!gone) {
        auto now = read_stat(pid);
        gone = !now || now->start_time != it->second.start_time;
      }
      it = gone ? members.erase(it) : std::next(it);
    }
    if (members.empty()) break;
    if (Clock::now() > deadline) {
      for (const auto& [pid, stat] : members) {
        auto now = read_stat(pid);
        if (!now || now->start_time != stat.start_time) continue;
        std::fprintf(stderr, "desktop_bench: helper pid %d outlived its parent; killing it\n",
                     int(pid));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      break;
    }
    sleep_ms(10);
  }
}

// ---- one launch ------------------------------------------------------------------------------

bool near(uint32_t a, uint32_t b) {
  for (int shift : {0, 8, 16}) {
    int d = int((a >> shift) & 0xff) - int((b >> shift) & 0xff);
    if (d < -3 || d > 3) return false;
  }
  return true;
}

// Milliseconds from t0 until the centre of the window titled title shows colour; nothing when
// the process ends first or the time runs out.
std::optional<double> wait_for_colour(Display* x, pid_t pid, bool& reaped, const std::string& title,
                                      uint32_t colour, Clock::time_point t0,
                                      std::optional<double>* viewable_ms = nullptr) {
  bx::xtest::XWindow window = 0;  // none yet
  for (long polls = 0; Clock::now() - t0 < kShowTimeout; ++polls) {
    check_interrupt();
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      reaped = true;
      return std::nullopt;
    }
    // Looked for again now and then: a smaller window of the same title (a tray icon) may be
    // all there is at first.
    if (window == 0 || polls % 25 == 0) window = bx::xtest::find_window(x, title).value_or(0);
    if (window != 0) {
      // Asked every time: the program's window grows by its menu bar once that is set.
      auto size = bx::xtest::window_size(x, window);
      if (!size) {
        window = 0;
        continue;
      }
      auto px = bx::xtest::pixel(x, window, size->first / 2, size->second / 2);
      if (px && viewable_ms != nullptr && !*viewable_ms) *viewable_ms = ms_since(t0);
      if (px && near(*px, colour)) return ms_since(t0);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

struct LaunchPlan {
  std::string label;
  Command command;
  std::string title;
  bool wait_startup = false;
  bool wait_panel = false;
  std::string agent_exe;
};

struct LaunchResult {
  std::optional<double> viewable_ms;  // when the window first showed anything
  std::optional<double> startup_ms;
  std::optional<double> panel_ms;
  std::optional<TreeMemory> memory;
};

void print_log_tail(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  size_t from = lines.size() > 30 ? lines.size() - 30 : 0;
  std::fprintf(stderr, "--- last lines of %s ---\n", log.c_str());
  for (size_t i = from; i < lines.size(); ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
}

void wait_and_measure(const LaunchPlan& plan, bx::xtest::VirtualDisplay& display, const Options& o,
                      pid_t pid, bool& reaped, Clock::time_point t0, LaunchResult& result) {
  if (plan.wait_startup) {
    result.startup_ms = wait_for_colour(display.x(), pid, reaped, plan.title, kStartupColour, t0,
                                        &result.viewable_ms);
    if (!result.startup_ms) die("the start-up page did not show");
  }
  if (plan.wait_panel) {
    result.panel_ms = wait_for_colour(display.x(), pid, reaped, plan.title, kPanelColour, t0);
    if (!result.panel_ms) die("the panel did not show");
    sleep_interruptibly(o.settle_ms);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      reaped = true;
      die("it ended before its memory was read");
    }
    result.memory = measure_tree(pid, plan.agent_exe);
  }
}

LaunchResult run_launch(const LaunchPlan& plan, bx::xtest::VirtualDisplay& display,
                        const Options& o) {
  LaunchResult result;
  const Clock::time_point t0 = Clock::now();
  pid_t pid = spawn(plan.command);
  bool reaped = false;
  try {
    wait_and_measure(plan, display, o, pid, reaped, t0, result);
  } catch (const BenchError& e) {
    stop_tree(pid, reaped);
    if (!interrupted) print_log_tail(plan.command.log);
    die(plan.label + ": " + e.what());
  }
  stop_tree(pid, reaped);
  return result;
}

// Fresh folders for one launch, as for a user's first start.
struct Home {
  TempDir dir;
  Env env;
  explicit Home(const std::string& prefix, const std::string& display) : dir(prefix) {
    for (const char* sub : {"home", "data", "config", "run"}) {
      fs::create_directories(dir.path() / sub);
    }
    fs::permissions(dir.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {{"HOME", (dir.path() / "home").string()},
           {"XDG_DATA_HOME", (dir.path() / "data").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
           {"XDG_CACHE_HOME", (dir.path() / "home" / ".cache").string()},
           {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
           {"DISPLAY", display},
           {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
  }
};

// ---- the panel server for the yardstick ------------------------------------------------------

// The stand-in agent serving the same panel page that the program's agent serves.
class PanelServer {
 public:
  explicit PanelServer(const std::string& agent) : dir_("bx-bench-panel") {
    std::ofstream(dir_.path() / "fake-agent-script")
        << "serve " << kPanelCss << " " << kPanelText << "\nwait_stdin\n";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    Command command;
    command.argv = {agent};
    command.env = make_environment({});
    command.cwd = dir_.path();
    command.stdin_fd = in[0];
    command.stdout_fd = out[1];
    pid_ = spawn(command);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string text;
    pollfd p{out[0], POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    ::close(out[0]);
    size_t at = text.find("http://");
    if (at == std::string::npos) {
      stop();
      die("the panel server printed no address");
    }
    url_ = text.substr(at, text.find('\n', at) - at);
  }
  ~PanelServer() { stop(); }
  const std::string& url() const { return url_; }

 private:
  void stop() {
    if (pid_ < 0) return;
    ::close(stdin_);  // its script waits for the end of its input
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      sleep_ms(10);
    }
    pid_ = -1;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string url_;
};

// ---- figures ---------------------------------------------------------------------------------

struct Series {
  std::vector<double> values;
  bool empty() const { return values.empty(); }
  double median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

std::string cell(const Series& s, const char* format) {
  if (s.empty()) return "-";
  char text[96];
  std::string f = std::string(format) + " [" + format + " .. " + format + "]";
  std::snprintf(text, sizeof text, f.c_str(), s.median(), s.min(), s.max());
  return text;
}

void print_row(const char* name, const Series& program, const Series& baseline, const char* format,
               bool with_ratio = true) {
  std::string ratio = "-";
  if (with_ratio && !program.empty() && !baseline.empty() && baseline.median() > 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", program.median() / baseline.median());
    ratio = text;
  }
  std::printf("%-24s %-30s %-30s %s\n", name, cell(program, format).c_str(),
              cell(baseline, format).c_str(), ratio.c_str());
}

std::string describe(const Env& env) {
  std::string out;
  for (const auto& [name, value] : env) out += " " + name + "=" + value;
  return out.empty() ? " (none)" : out;
}

// ---- the tray flood --------------------------------------------------------------------------

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon"); 0 when it cannot be read.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// Counts the status lines the program has echoed so far, reading on from where it stopped.
class EchoCounter {
 public:
  explicit EchoCounter(fs::path log) : log_(std::move(log)) {}
  void read_on() {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(std::streamoff(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      if (line.rfind("[agent] AGENT_STATUS: ", 0) == 0) ++statuses_;
      if (line == "[agent] flood done") done_ = true;
    }
  }
  long statuses() const { return statuses_; }
  bool done() const { return done_; }

 private:
  fs::path log_;
  size_t offset_ = 0;
  long statuses_ = 0;
  bool done_ = false;
};

int run_tray_flood(const Options& o, bx::xtest::VirtualDisplay& display, const fs::path& app_dir,
                   const std::string& agent_exe) {
  const long pairs = o.tray_flood / 2;
  std::printf(
      "desktop_bench: tray flood, %ld status lines (frpc running and stopped by turns), "
      "settle %ld ms, %s\n",
      pairs * 2, o.settle_ms, o.tray_host ? "tray host running" : "no tray host");
  std::printf("  program: %s\n", o.program.c_str());
  std::fflush(stdout);
  Home home("bx-bench-tray", display.name());
  const fs::path data = home.dir.path() / "data" / "com.brelnovax.frp";
  fs::create_directories(data);
  // The agent serves its panel, then waits for the word to flood.
  std::ofstream(data / "fake-agent-script")
      << "serve " << kPanelCss << " " << kPanelText << "\nawait start-flood\nrepeat 1 " << pairs
      << " AGENT_STATUS: {\"registered\":true,\"frpcRunning\":true,\"tunnelCount\":2}\\n"
      << "AGENT_STATUS: {\"registered\":true,\"frpcRunning\":false,\"tunnelCount\":2}\\n\n"
      << "out flood done\nwait_stdin\n";
  LaunchPlan plan;
  plan.label = "tray flood";
  plan.command.argv = {(app_dir / "brelnovax-frp").string()};
  plan.command.env = make_environment({&home.env, &o.env_both, &o.env_program});
  plan.command.log = home.dir.path() / "log.txt";
  plan.title = kProgramTitle;
  plan.agent_exe = agent_exe;

  const Clock::time_point t0 = Clock::now();
  pid_t pid = spawn(plan.command);
  bool reaped = false;
  auto report = [&](const char* when, long lines) {
    const long rss = status_kb(pid, "VmRSS"), anon = status_kb(pid, "RssAnon");
    std::printf("  %-12s %8.1f s %9ld lines   resident %7.1f MiB (anonymous %7.1f MiB)\n", when,
                ms_since(t0) / 1000.0, lines, rss / 1024.0, anon / 1024.0);
    std::fflush(stdout);
    return rss;
  };
  try {
    if (!wait_for_colour(display.x(), pid, reaped, plan.title, kPanelColour, t0)) {
      die("the panel did not show");
    }
    sleep_interruptibly(o.settle_ms);
    const long before = report("before", 0);
    std::ofstream(data / "start-flood") << "";
    EchoCounter echoed(plan.command.log);
    const Clock::time_point flood_start = Clock::now();
    for (;;) {
      sleep_interruptibly(1000);
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        reaped = true;
        die("it ended during the flood");
      }
      echoed.read_on();
      if (echoed.done()) break;
      report("during", echoed.statuses());
    }
    const double seconds = ms_since(flood_start) / 1000.0;
    sleep_interruptibly(o.settle_ms);
    const long after = report("after", echoed.statuses());
    std::printf(
        "  %ld changes of the tray picture in %.1f s; resident memory %+.1f MiB over "
        "before (%.1f KiB per thousand changes)\n",
        echoed.statuses(), seconds, (after - before) / 1024.0,
        double(after - before) * 1000.0 / double(std::max(1L, echoed.statuses())));
  } catch (const BenchError& e) {
    stop_tree(pid, reaped);
    if (!interrupted) print_log_tail(plan.command.log);
    die(plan.label + ": " + e.what());
  }
  stop_tree(pid, reaped);
  return 0;
}

int run(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  // Helpers that outlive their parent are then reaped here, and a launch ends only when its whole
  // tree has.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("cannot become a subreaper");
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

  auto display = bx::xtest::VirtualDisplay::start();
  if (!display) die("cannot start Xvfb");
  if (o.tray_host && !display->start_tray_host()) die("the tray host (trayer) did not come up");

  TempDir work("bx-bench");
  // The program finds its agent beside its own executable.
  const fs::path app_dir = work.path() / "app";
  fs::create_directories(app_dir);
  fs::copy_file(o.program, app_dir / "brelnovax-frp");
  fs::copy_file(BX_FAKE_AGENT_PATH, app_dir / "brelnovax-agent");
  const std::string agent_exe = (app_dir / "brelnovax-agent").string();
  if (o.tray_flood > 0) return run_tray_flood(o, *display, app_dir, agent_exe);

  // The yardstick shows the very bytes that the program serves as its start-up page.
  auto page = bx::embedded_asset_table().get(bx::STARTUP_PAGE_KEY);
  if (!page) die("the embedded start-up page cannot be read");
  const fs::path page_file = work.path() / "index.html";
  std::ofstream(page_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(page->data()), std::streamsize(page->size()));

  std::optional<PanelServer> server;
  if (o.run_baseline) server.emplace(BX_FAKE_AGENT_PATH);

  std::printf("desktop_bench: %d rounds (+%d warm-up), settle %ld ms, agent delay %ld ms, %s\n",
              o.rounds, o.warmup, o.settle_ms, o.agent_delay_ms,
              o.tray_host ? "tray host running" : "no tray host");
  std::printf("  program: %s\n", o.program.c_str());
  std::printf("  environment for both:%s\n", describe(o.env_both).c_str());
  std::printf("  for the program only:%s\n", describe(o.env_program).c_str());
  std::printf("  for the baseline only:%s\n", describe(o.env_baseline).c_str());
  std::string bare_args;
  for (const auto& a : o.baseline_args) bare_args += " " + a;
  if (o.baseline_persistent) bare_args += " --persistent DIR";
  std::printf(
      "  baseline: bare_webengine%s, memory read %s\n", bare_args.empty() ? "" : bare_args.c_str(),
      o.baseline_via_start ? "after start-up page -> panel" : "with the panel opened directly");
  std::fflush(stdout);

  Series program_startup, program_pss, program_own, program_agent, program_panel;
  Series baseline_startup, baseline_pss, baseline_own, baseline_panel;

  auto run_program = [&](bool record, const std::string& name) {
    Home home("bx-bench-program", display->name());
    const fs::path data = home.dir.path() / "data" / "com.brelnovax.frp";
    fs::create_directories(data);
    // The agent keeps the start-up page up for a while, then serves the panel.
    std::ofstream(data / "fake-agent-script") << "sleep " << o.agent_delay_ms << "\nserve "
                                              << kPanelCss << " " << kPanelText << "\nwait_stdin\n";
    LaunchPlan plan;
    plan.label = name;
    plan.command.argv = {(app_dir / "brelnovax-frp").string()};
    plan.command.env = make_environment({&home.env, &o.env_both, &o.env_program});
    plan.command.log = home.dir.path() / "log.txt";
    plan.title = kProgramTitle;
    plan.wait_startup = plan.wait_panel = true;
    plan.agent_exe = agent_exe;
    LaunchResult r = run_launch(plan, *display, o);
    std::printf(
        "%-22s window %6.1f ms, start-up %6.1f ms, panel at %7.1f ms, PSS %6.1f MiB "
        "(own pages %6.1f) in %d processes, agent %.1f MiB\n",
        name.c_str(), r.viewable_ms.value_or(0), *r.startup_ms, *r.panel_ms,
        r.memory->pss_kb / 1024.0, r.memory->own_kb / 1024.0, r.memory->processes,
        r.memory->agent_pss_kb / 1024.0);
    if (o.verbose) {
      for (const auto& line : r.memory->detail) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (!record) return;
    program_startup.values.push_back(*r.startup_ms);
    program_panel.values.push_back(*r.panel_ms);
    program_pss.values.push_back(r.memory->pss_kb / 1024.0);
    if (r.memory->own_kb > 0) program_own.values.push_back(r.memory->own_kb / 1024.0);
    program_agent.values.push_back(r.memory->agent_pss_kb / 1024.0);
  };

  auto bare_plan = [&](const Home& home, const std::string& name) {
    LaunchPlan plan;
    plan.label = name;
    plan.command.argv = {BX_BARE_PATH};
    for (const auto& a : o.baseline_args) plan.command.argv.push_back(a);
    if (o.baseline_persistent) {
      plan.command.argv.push_back("--persistent");
      plan.command.argv.push_back((home.dir.path() / "data" / "webview").string());
    }
    plan.command.env = make_environment({&home.env, &o.env_both, &o.env_baseline});
    plan.command.log = home.dir.path() / "log.txt";
    plan.title = kBaselineTitle;
    return plan;
  };

  auto run_baseline = [&](bool record, const std::string& name) {
    std::optional<double> viewable, startup, panel;
    TreeMemory memory;
    if (o.baseline_via_start) {
      Home home("bx-bench-bare", display->name());
      LaunchPlan plan = bare_plan(home, name);
      plan.command.argv.insert(plan.command.argv.end(), {page_file.string(), server->url(),
                                                         std::to_string(o.agent_delay_ms)});
      plan.wait_startup = plan.wait_panel = true;
      LaunchResult r = run_launch(plan, *display, o);
      viewable = r.viewable_ms;
      startup = r.startup_ms;
      panel = r.panel_ms;
      memory = *r.memory;
    } else {
      {
        Home home("bx-bench-bare", display->name());
        LaunchPlan plan = bare_plan(home, name);
        plan.command.argv.push_back(page_file.string());
        plan.wait_startup = true;
        LaunchResult r = run_launch(plan, *display, o);
        viewable = r.viewable_ms;
        startup = r.startup_ms;
      }
      Home home("bx-bench-bare", display->name());
      LaunchPlan plan = bare_plan(home, name);
      plan.command.argv.push_back(server->url());
      plan.wait_panel = true;
      LaunchResult r = run_launch(plan, *display, o);
      panel = r.panel_ms;
      memory = *r.memory;
    }
    std::printf(
        "%-22s window %6.1f ms, start-up %6.1f ms, panel at %7.1f ms, PSS %6.1f MiB "
        "(own pages %6.1f) in %d processes\n",
        name.c_str(), viewable.value_or(0), *startup, *panel, memory.pss_kb / 1024.0,
        memory.own_kb / 1024.0, memory.processes);
    if (o.verbose) {
      for (const auto& line : memory.detail) std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    if (!record) return;
    baseline_startup.values.push_back(*startup);
    baseline_panel.values.push_back(*panel);
    baseline_pss.values.push_back(memory.pss_kb / 1024.0);
    if (memory.own_kb > 0) baseline_own.values.push_back(memory.own_kb / 1024.0);
  };

  for (int i = 0; i < o.warmup; ++i) {
    if (o.run_program) run_program(false, "warm-up program");
    if (o.run_baseline) run_baseline(false, "warm-up baseline");
  }
  for (int round = 1; round <= o.rounds; ++round) {
    const std::string n = std::to_string(round);
    // Each side goes first in every other round, so that a drift of the machine hits both alike.
    bool program_first = round % 2 == 1;
    if (program_first && o.run_program) run_program(true, "round " + n + " program");
    if (o.run_baseline) run_baseline(true, "round " + n + " baseline");
    if (!program_first && o.run_program) run_program(true, "round " + n + " program");
  }

  std::printf("\n%-24s %-30s %-30s %s\n", "median [min .. max]", "program", "baseline",
              "program/baseline");
  print_row("start-up (ms)", program_startup, baseline_startup, "%.0f");
  print_row("memory, PSS (MiB)", program_pss, baseline_pss, "%.1f");
  print_row("memory, own pages (MiB)", program_own, baseline_own, "%.1f");
  print_row("agent's own PSS (MiB)", program_agent, Series{}, "%.1f");
  // Comparable only when both went through the start-up page and the same agent delay.
  print_row("panel shown at (ms)", program_panel, baseline_panel, "%.0f", o.baseline_via_start);
  std::printf("target: program/baseline at most 1.10x for start-up and memory\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {  // a failed file copy as much as a failed launch
    std::fprintf(stderr, "desktop_bench: %s\n", e.what());
    return 1;
  }
}
