#include "supervisor/supervisor.h"

#include <sys/wait.h>

#include <string>

#include "platform/posix/console.h"
#include "platform/posix/memory.h"
#include "platform/threads.h"
#include "supervisor/agent_process.h"
#include "supervisor/launch.h"
#include "supervisor/output.h"
#include "supervisor/page.h"

namespace bx {
namespace {

using Clock = std::chrono::steady_clock;

// Output handled since the heap was last trimmed after which trimming is worth its cost.
constexpr size_t kTrimAfterBytes = 16 * 1024 * 1024;

bool is_upgrade_exit(int raw) {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == AGENT_UPGRADE_EXIT_CODE;
}

// Receives lines until the output ends; kills the agent when no panel address came in time.
void receive_output(const ApplicationHandle& app, OutputLineChannel::Receiver& lines,
                    bool& panel_url_seen, TrayShown& shown, Clock::time_point deadline) {
  OutputLines batch;
  size_t since_trim = 0;
  for (;;) {
    if (!lines.ready()) {
      // Echoed lines are written in batches, but never held back once nothing further waits.
      console::flush();
      // A flood of output is over for now: give back what it took.
      if (since_trim >= kTrimAfterBytes) {
        batch = OutputLines();
        posix::release_free_memory();
        since_trim = 0;
      }
    }
    RecvStatus got;
    if (panel_url_seen) {
      got = lines.recv(batch);
    } else {
      if (Clock::now() >= deadline) {
        kill_stored_agent(app);
        break;
      }
      got = lines.recv_until(batch, deadline);
      if (got == RecvStatus::kTimeout) {
        kill_stored_agent(app);
        break;
      }
    }
    if (got == RecvStatus::kDisconnected) break;
    since_trim += batch.text.size();
    std::string_view rest = batch.text;
    size_t offset = 0;
    auto echo_only = batch.echo_only.begin();
    while (!rest.empty()) {
      // Lines that arrived together still count one by one against the deadline: handling a
      // line may wait for the main thread.
      if (!panel_url_seen && Clock::now() >= deadline) {
        kill_stored_agent(app);
        console::flush();
        return;
      }
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (echo_only != batch.echo_only.end() && *echo_only == offset) {
        console::print_line_buffered("[agent] ", line);
        ++echo_only;
      } else {
        handle_output_line(app, line, panel_url_seen, shown);
      }
      rest.remove_prefix(end + 1);
      offset += end + 1;
    }
  }
  console::flush();
}

}  // namespace

std::chrono::milliseconds next_upgrade_delay(std::chrono::milliseconds previous,
                                             std::chrono::steady_clock::duration run_length,
                                             const AgentTimings& timings) {
  if (run_length >= timings.upgrade_quick_run) return std::chrono::milliseconds(0);
  if (previous.count() <= 0) return timings.upgrade_first_delay;
  // Compared before it is doubled: a doubling past the largest count would come out negative,
  // and a negative delay is no wait at all.
  if (previous >= timings.upgrade_max_delay / 2) return timings.upgrade_max_delay;
  return previous * 2;
}

void agent_supervisor_thread(const ApplicationHandle& app) {
  run_thread_body("agent", [&] {
    Status result = run_agent_supervisor(app);
    if (!result) {
      console::print_line("[desktop] Agent 启动失败: " + result.error().text);
      show_agent_error(app, result.error().text);
    }
  });
  console::flush();
}

Status run_agent_supervisor(const ApplicationHandle& app) {
  TrayShown shown;  // the tray keeps what it shows across runs
  std::chrono::milliseconds next_delay{0};
  for (;;) {
    auto executable = locate_agent_executable(app);
    if (!executable) return {};
    set_stage_text(app, AGENT_STARTING_STAGE_TEXT);
    if (next_delay.count() > 0 && !wait_unless_shut_down(app, next_delay)) return {};
    auto config = prepare_agent_config(app);
    if (!config) return config.error();
    auto started = start_agent_process(app, *executable, *config);
    if (!started) return started.error();
    if (!started->has_value()) return {};
    StartedAgent& agent = **started;
    const auto run_start = Clock::now();
    const AgentTimings timings = agent_timings(app);
    std::shared_ptr<posix::Fd> pidfd = agent.child.pidfd;

    {
      auto& process = app->states().get<AgentProcess>("AgentProcess");
      auto lock = process.lock_or_fatal("AgentProcess");
      if (lock->shut_down) {
        // The shell stopped the agent while this one was being started: it must not outlive
        // the shell.
        stop_agent_child(agent.child, timings);
        return {};
      }
      lock->child = std::move(agent.child);
    }

    auto tail = std::make_shared<StderrTail>();
    spawn_detached([pipe = std::move(agent.stderr_pipe), pidfd, tail,
                    settle = timings.stderr_settle]() mutable {
      run_thread_body("agent-stderr", [&] {
        collect_stderr_tail(std::move(pipe), std::move(pidfd), std::move(tail), settle);
      });
    });
    auto [sender, receiver] = OutputLineChannel::make(OUTPUT_CHANNEL_CAPACITY);
    spawn_detached(
        [pipe = std::move(agent.stdout_pipe), pidfd, sender = std::move(sender)]() mutable {
          run_thread_body("agent-stdout", [&] {
            read_output_lines(std::move(pipe), std::move(pidfd), std::move(sender));
          });
        });

    auto deadline = Clock::now() + timings.start_timeout;
    bool panel_url_seen = false;
    receive_output(app, receiver, panel_url_seen, shown, deadline);

    // Before a panel address was accepted the start-up deadline still holds: an agent that
    // closed its output but lives on is killed then, as one that stayed silent.
    std::optional<int> status =
        collect_agent_exit(app, panel_url_seen ? std::nullopt : std::optional(deadline));
    if (status && is_upgrade_exit(*status)) {
      console::print_line("[desktop] Agent 升级完成，重新启动新版本");
      close_upgraded_agent(app);
      next_delay = next_upgrade_delay(next_delay, Clock::now() - run_start, timings);
      continue;
    }
    if (panel_url_seen && (!status || *status == 0)) {
      console::print_line("[desktop] Agent 已退出，关闭应用");
      app->request_exit(0);
      return {};
    }
    if (panel_url_seen) console::print_line("[desktop] Agent 异常退出，保留窗口显示错误");
    std::string text;
    bool tail_empty;
    {
      auto lock = tail->lock_or_fatal("stderr_tail");
      // The agent has ended, so its last words on standard error are at most a moment behind
      // (the reader reads on for the settle time, even while a descendant holds the pipe);
      // without this wait they would race the join and the page could miss the very lines that
      // say what went wrong.
      lock.wait_until(tail->ended_changed, Clock::now() + 2 * timings.stderr_settle,
                      [](const StderrTailLines& t) { return t.ended; });
      tail_empty = lock->lines.empty();
      for (size_t i = 0; i < lock->lines.size(); ++i) {
        if (i > 0) text.push_back('\n');
        text += lock->lines[i];
      }
    }
    if (tail_empty) text = "Agent 进程已退出，请重新打开应用。";
    show_agent_error(app, text);
    return {};
  }
}

}  // namespace bx
