// Floods of agent output through the shell, run in this process on the headless platform against
// an agent that is `cat` of a file: status lines that never change, status lines that alternate
// between two statuses (each line then costs round trips to the main thread for the tray), plain
// 100-byte lines, also with the shell's standard output a pipe that nobody reads until the flood
// has passed, and one endless line without a line feed on standard output and on standard error.
//
// For each flood it prints the rate and the resident memory of this process, which is the shell:
// the peak while the flood ran, at its end and a second later, each less the resident memory just
// before it started. The shell's standard output goes to a file, or to the pipe nobody reads; the
// lines that the shell dropped there are counted from its notice once the pipe is read.
//
// Usage: flood_bench [--lines N] [--long-bytes N] [--case NAME]...
//   --lines N       lines of each line flood (default 3000000)
//   --long-bytes N  bytes of each line without a line feed (default 1000000000)
//   --case NAME     run only the named floods: unchanged, alternating, plain, plain-unread,
//                   long-stdout, long-stderr (default all)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "context/identity.h"
#include "platform/headless/headless_app.h"
#include "platform/posix/console.h"
#include "supervisor/agent_process.h"
#include "supervisor/output.h"
#include "supervisor/status.h"
#include "supervisor/supervisor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kStatusRunning =
    R"(AGENT_STATUS: {"registered":true,"frpcRunning":true,"tunnelCount":2})";
const std::string kStatusStopped =
    R"(AGENT_STATUS: {"registered":true,"frpcRunning":false,"tunnelCount":2})";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path make_temp_dir() {
  std::string t = (fs::temp_directory_path() / "bx-flood-XXXXXX").string();
  return mkdtemp(t.data());
}

// A field of /proc/self/status in kB, as bytes.
long long proc_status_bytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atoll(line.c_str() + n + 1) * 1024;
  }
  return -1;
}

// From here on the peak resident memory (VmHWM) starts again from the current one.
void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double mib(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The lines that the shell echoed from the agent's standard output, and those that its notices
// say it dropped.
struct Echoed {
  long long lines = 0;
  long long dropped = 0;

  void count(const std::string& line) {
    lines += line.rfind("[agent] ", 0) == 0;
    const std::string head = "Agent 的 ";
    size_t at = line.rfind("[desktop] 标准输出未及时读取，", 0) == 0 ? line.find(head) : line.npos;
    if (at != line.npos) dropped += std::atoll(line.c_str() + at + head.size());
  }
};

Echoed count_agent_lines(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  Echoed e;
  for (std::string line; std::getline(f, line);) e.count(line);
  return e;
}

// Reads a pipe to its end on a thread of its own, counting the lines as count_agent_lines does.
class PipeCounter {
 public:
  explicit PipeCounter(int fd)
      : thread_([this, fd] {
          char buf[65536];
          std::string partial;
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0) continue;
            partial.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = partial.find('\n', start)) != partial.npos; start = nl + 1)
              echoed_.count(partial.substr(start, nl - start));
            partial.erase(0, start);
          }
        }) {}
  Echoed join() {
    thread_.join();
    return echoed_;
  }

 private:
  Echoed echoed_;
  std::thread thread_;
};

// The tray of the benchmark. It costs what the headless tray costs, a round trip to the main
// thread for each setting, but keeps no log of the settings: that log is the headless platform's
// record for tests and would grow with every alternating status line.
class BenchTray : public bx::TrayIcon {
 public:
  BenchTray(std::shared_ptr<bx::headless::HeadlessApp> loop, std::weak_ptr<bx::Application> app)
      : loop_(std::move(loop)), app_(std::move(app)) {}
  const std::string& id() const override { return id_; }
  std::shared_ptr<bx::Application> app() const override { return app_.lock(); }
  bx::Status set_tooltip(const std::string& text) override {
    return loop_->run_on_main([&]() -> bx::Status {
      tooltip_ = text;
      ++round_trips_;
      return {};
    });
  }
  bx::Status set_icon(const bx::Image& image) override {
    return loop_->run_on_main([&]() -> bx::Status {
      icon_ = image;
      ++round_trips_;
      return {};
    });
  }
  bx::Status hide() override {
    return loop_->run_on_main([]() -> bx::Status { return {}; });
  }
  bool is_shown() override { return true; }
  long long round_trips() const { return round_trips_; }

 private:
  std::shared_ptr<bx::headless::HeadlessApp> loop_;
  std::weak_ptr<bx::Application> app_;
  std::string id_ = bx::TRAY_ID;
  std::string tooltip_;
  bx::Image icon_;
  std::atomic<long long> round_trips_{0};
};

// The headless application with BenchTray as its tray; everything else is the headless one's.
class BenchApp : public bx::Application {
 public:
  explicit BenchApp(std::shared_ptr<bx::headless::HeadlessApp> inner) : inner_(std::move(inner)) {}
  void make_tray(const std::shared_ptr<BenchApp>& self) {
    tray_ = std::make_shared<BenchTray>(inner_, self);
  }
  const BenchTray& tray() const { return *tray_; }

  bx::Result<fs::path> data_dir() override { return inner_->data_dir(); }
  bx::Result<fs::path> resource_dir() override { return inner_->resource_dir(); }
  std::vector<std::string> args() override { return inner_->args(); }
  std::shared_ptr<bx::Webview> get_webview(std::string_view label) override {
    return inner_->get_webview(label);
  }
  std::shared_ptr<bx::TrayIcon> tray_by_id(std::string_view id) override {
    return id == bx::TRAY_ID ? tray_ : nullptr;
  }
  bx::Result<std::shared_ptr<bx::Window>> build_webview_window(
      const bx::WebviewWindowOptions& o) override {
    return inner_->build_webview_window(o);
  }
  bx::Result<std::shared_ptr<bx::MenuItem>> make_menu_item(
      const bx::MenuItemOptions& options) override {
    return inner_->make_menu_item(options);
  }
  bx::Result<std::shared_ptr<bx::CheckMenuItem>> make_check_menu_item(
      const bx::MenuItemOptions& options, bool checked) override {
    return inner_->make_check_menu_item(options, checked);
  }
  bx::Result<std::shared_ptr<bx::MenuItem>> make_separator() override {
    return inner_->make_separator();
  }
  bx::Result<std::shared_ptr<bx::Menu>> make_menu(
      const std::vector<std::shared_ptr<bx::MenuItem>>& items) override {
    return inner_->make_menu(items);
  }
  bx::Result<std::shared_ptr<bx::TrayIcon>> build_tray_icon(bx::TrayIconOptions options) override {
    return inner_->build_tray_icon(std::move(options));
  }
  bx::Result<std::shared_ptr<bx::Menu>> set_app_menu(std::shared_ptr<bx::Menu> menu) override {
    return inner_->set_app_menu(std::move(menu));
  }
  bx::Status show_message_box(const bx::MessageBoxOptions& options,
                              std::function<void(bool)> on_answer) override {
    return inner_->show_message_box(options, std::move(on_answer));
  }
  void request_exit(int code) override { inner_->request_exit(code); }
  bool sync_with_main_thread() override { return inner_->sync_with_main_thread(); }

 private:
  std::shared_ptr<bx::headless::HeadlessApp> inner_;
  std::shared_ptr<BenchTray> tray_;
};

struct Flood {
  std::string name;
  std::string what;
  std::string pattern;    // the agent writes this over and over
  long long repeats = 0;  // how often
  bool to_stderr = false;
  bool unread = false;  // the shell's standard output a pipe that nobody reads meanwhile

  long long lines() const { return repeats * std::count(pattern.begin(), pattern.end(), '\n'); }
  long long bytes() const { return repeats * static_cast<long long>(pattern.size()); }
};

struct Figures {
  double seconds = 0;
  long long echoed_lines = 0;
  long long dropped_lines = 0;
  long long round_trips = 0;
  long long idle = 0;
  long long peak = 0;
  long long end = 0;
  long long settled = 0;
};

Figures run_flood(const fs::path& dir, const Flood& flood) {
  fs::create_directories(dir / "resources");
  fs::path agent = dir / "resources" / "brelnovax-agent";
  // The agent is `cat` of a file written beforehand, so that it writes as fast as the pipe takes
  // it and the rate measured is the shell's.
  fs::path data = dir / "flood.txt";
  {
    std::string chunk;
    while (chunk.size() < (1 << 20)) chunk += flood.pattern;
    long long per_chunk = static_cast<long long>(chunk.size() / flood.pattern.size());
    std::ofstream file(data, std::ios::binary);
    for (long long left = flood.repeats; left > 0; left -= per_chunk)
      file.write(chunk.data(),
                 static_cast<std::streamsize>(std::min(left, per_chunk) * flood.pattern.size()));
  }
  std::ofstream(agent) << "#!/bin/sh\necho 'panel http://127.0.0.1:1/'\nexec cat '" << data.string()
                       << "'" << (flood.to_stderr ? " >&2" : "") << "\n";
  fs::permissions(agent, fs::perms::owner_all);
  fs::path out = dir / "shell-out.txt";

  Figures f;
  const int fds_before = open_fd_count();
  {
    auto inner = bx::headless::HeadlessApp::create();
    inner->set_data_dir(dir / "data");
    inner->set_resource_dir(dir / "resources");
    inner->create_window("main")->finish_load();
    auto app = std::make_shared<BenchApp>(inner);
    app->make_tray(app);
    app->states().manage(std::make_shared<bx::AgentProcess>());
    app->states().manage(std::make_shared<bx::AgentStatusState>());
    int fd = -1;
    int pipe_fds[2] = {-1, -1};
    if (flood.unread && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      fd = pipe_fds[1];
    } else {
      fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    bx::console::set_fd(fd);

    reset_peak();
    f.idle = proc_status_bytes("VmRSS");
    auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread supervisor([&] {
      bx::agent_supervisor_thread(app);
      done = true;
      inner->post([] {});
    });
    inner->run_until([&] { return done.load(); }, std::chrono::hours(1));
    supervisor.join();
    f.seconds = seconds_since(start);
    f.round_trips = app->tray().round_trips();
    if (pipe_fds[0] >= 0) {
      // The output is read at last: what the shell kept goes out, with the count of the rest.
      PipeCounter counter(pipe_fds[0]);
      (void)bx::console::flush_and_wait(std::chrono::minutes(1));
      bx::console::set_fd(STDOUT_FILENO);
      ::close(fd);
      Echoed e = counter.join();
      ::close(pipe_fds[0]);
      f.echoed_lines = e.lines;
      f.dropped_lines = e.dropped;
    } else {
      bx::console::set_fd(STDOUT_FILENO);
      ::close(fd);
      Echoed e = count_agent_lines(out);
      f.echoed_lines = e.lines;
      f.dropped_lines = e.dropped;
    }
  }
  // The standard-error reader may still be taking the last bytes the agent wrote: the flood has
  // passed once both readers closed their pipes.
  for (int i = 0; i < 10000 && open_fd_count() > fds_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.peak = proc_status_bytes("VmHWM");
  f.end = proc_status_bytes("VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.settled = proc_status_bytes("VmRSS");
  fs::remove_all(dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  long long lines = 3000000;
  long long long_bytes = 1000000000;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--lines") {
      lines = std::atoll(argv[i + 1]);
    } else if (opt == "--long-bytes") {
      long_bytes = std::atoll(argv[i + 1]);
    } else if (opt == "--case") {
      only.emplace_back(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  const std::string plain = std::string(99, 'x') + "\n";
  std::vector<Flood> floods = {
      {"unchanged", "status lines, one status", kStatusRunning + "\n", lines},
      {"alternating", "status lines, two statuses by turns",
       kStatusRunning + "\n" + kStatusStopped + "\n", lines / 2},
      {"plain", "plain 100-byte lines", plain, lines},
      {"plain-unread", "plain 100-byte lines, stdout unread", plain, lines, false, true},
      {"long-stdout", "one line, no line feed, stdout", "x", long_bytes},
      {"long-stderr", "one line, no line feed, stderr", "x", long_bytes, true},
  };

  // A first small run takes what any run of the agent takes once for good (the threads' heaps,
  // the tray's pictures), so that the floods are measured against a shell that ran an agent.
  std::printf("resident memory at the start: %.1f MiB", mib(proc_status_bytes("VmRSS")));
  run_flood(make_temp_dir(), {"", "", floods[1].pattern, 1000});
  std::printf(", after a first small run: %.1f MiB\n", mib(proc_status_bytes("VmRSS")));
  std::printf("%-12s %-36s %9s %9s %11s %8s %11s %8s %8s %8s\n", "case", "flood", "lines",
              "dropped", "lines/s", "MB/s", "main trips", "peak", "end", "+1 s");
  for (const Flood& flood : floods) {
    if (!only.empty() && std::find(only.begin(), only.end(), flood.name) == only.end()) continue;
    Figures f = run_flood(make_temp_dir(), flood);
    long long agent_lines = f.echoed_lines - 1;  // the panel's address came first
    std::printf("%-12s %-36s %9lld %9lld %11.0f %8.1f %11lld %+8.1f %+8.1f %+8.1f\n",
                flood.name.c_str(), flood.what.c_str(), agent_lines, f.dropped_lines,
                static_cast<double>(flood.lines()) / f.seconds,
                static_cast<double>(flood.bytes()) / f.seconds / 1e6, f.round_trips,
                mib(f.peak - f.idle), mib(f.end - f.idle), mib(f.settled - f.idle));
    std::fflush(stdout);
  }
  std::printf(
      "memory in MiB against the resident memory just before each flood (target: peak within 64 "
      "MiB);\n'lines' counts the lines echoed (a long line is echoed in pieces of %zu bytes), "
      "'dropped' those that the shell's notices say it did not show;\n"
      "'main trips' counts the tray settings, each a round trip to the main thread.\n",
      bx::AGENT_OUTPUT_LINE_MAX);
  return 0;
}
