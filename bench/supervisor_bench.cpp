// Measures (a) the byte rate of agent output through the reader thread, the line channel and the
// line handler to the shell's standard output (a file), beside `cat` of the same data, and (b)
// how long the graceful stop takes for an agent that exits on SIGTERM and one that ignores it.
//
// Usage: supervisor_bench [megabytes]   (default 500)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/headless/headless_app.h"
#include "platform/posix/console.h"
#include "platform/posix/process.h"
#include "supervisor/agent_process.h"
#include "supervisor/page.h"
#include "supervisor/status.h"
#include "supervisor/supervisor.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path make_temp_dir() {
  std::string t = (fs::temp_directory_path() / "bx-bench-XXXXXX").string();
  return mkdtemp(t.data());
}

double time_cat(const fs::path& data, const fs::path& out) {
  auto start = Clock::now();
  std::string cmd = "cat '" + data.string() + "' > '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("cat");
  return seconds_since(start);
}

double time_supervisor(const fs::path& dir, const fs::path& data, const fs::path& out) {
  fs::create_directories(dir / "resources");
  fs::path agent = dir / "resources" / "brelnovax-agent";
  std::ofstream(agent) << "#!/bin/sh\necho 'panel http://127.0.0.1:1/'\nexec cat '" << data.string()
                       << "'\n";
  fs::permissions(agent, fs::perms::owner_all);

  auto app = bx::headless::HeadlessApp::create();
  app->set_data_dir(dir / "data");
  app->set_resource_dir(dir / "resources");
  app->states().manage(std::make_shared<bx::AgentProcess>());
  app->states().manage(std::make_shared<bx::AgentStatusState>());
  app->create_window("main")->finish_load();
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bx::console::set_fd(fd);

  auto start = Clock::now();
  std::atomic<bool> done{false};
  std::thread supervisor([&] {
    bx::agent_supervisor_thread(app);
    done = true;
    app->post([] {});
  });
  app->run_until([&] { return done.load(); }, std::chrono::hours(1));
  supervisor.join();
  double took = seconds_since(start);
  bx::console::set_fd(STDOUT_FILENO);
  ::close(fd);
  return took;
}

// Starts `sh -c script`, stops it as the shell does, and reports how long the stop took after
// the agent ended (for one that exits on SIGTERM) or in all (for one that ignores it).
void bench_stop(const char* name, const std::string& script, bool ignores_term) {
  auto p = bx::posix::spawn_with_pipes("/bin/sh", {"-c", script}, "/");
  if (!p) {
    std::printf("%s: %s\n", name, p.error().text.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the shell set its trap
  bx::AgentChild child;
  child.pid = p->pid;
  child.stdin_pipe = std::move(p->stdin_write);
  auto start = Clock::now();
  bx::stop_agent_child(child, bx::AgentTimings{});
  double took = seconds_since(start);
  if (!child.exit_status) ::waitpid(p->pid, nullptr, 0);
  if (ignores_term) {
    std::printf("%-28s stop took %.3f s (grace %.1f s + at most one poll of %.1f s)\n", name, took,
                bx::AGENT_STOP_GRACE.count() / 1000.0,
                bx::AGENT_STOP_POLL_INTERVAL.count() / 1000.0);
  } else {
    std::printf("%-28s stop took %.3f s after SIGTERM (target: within one poll, %.1f s)\n", name,
                took, bx::AGENT_STOP_POLL_INTERVAL.count() / 1000.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long long megabytes = argc > 1 ? std::atoll(argv[1]) : 500;
  fs::path dir = make_temp_dir();
  fs::path data = dir / "lines.txt";
  {
    std::string line(99, 'x');
    line.push_back('\n');
    std::string chunk;
    for (int i = 0; i < 10000; ++i) chunk += line;
    std::ofstream f(data, std::ios::binary);
    for (long long written = 0; written < megabytes * 1000000; written += chunk.size()) f << chunk;
  }
  auto bytes = static_cast<double>(fs::file_size(data));
  time_cat(data, dir / "warm.txt");  // both runs read from the page cache
  fs::remove(dir / "warm.txt");
  double cat_s = time_cat(data, dir / "cat-out.txt");
  fs::remove(dir / "cat-out.txt");
  double shell_s = time_supervisor(dir / "run", data, dir / "shell-out.txt");
  auto echoed = static_cast<double>(fs::file_size(dir / "shell-out.txt"));
  std::printf("agent output, %.0f MB of 100-byte lines\n", bytes / 1e6);
  std::printf("  cat to a file:                  %8.1f MB/s\n", bytes / cat_s / 1e6);
  std::printf("  through the shell to a file:    %8.1f MB/s (%.0f MB echoed with prefixes)\n",
              bytes / shell_s / 1e6, echoed / 1e6);
  std::printf("  ratio: %.2f of cat's rate (target: at least 0.25)\n", cat_s / shell_s);
  fs::remove_all(dir);

  bench_stop("agent exits on SIGTERM", "exec sleep 1000", false);
  bench_stop("agent ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", true);
  return 0;
}
