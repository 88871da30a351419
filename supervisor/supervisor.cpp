#include "supervisor/supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/posix/process.h"
#include "platform/threads.h"
#include "supervisor/error_page.h"
#include "supervisor/launch.h"
#include "supervisor/output.h"

namespace bx {
namespace {

void deadline_kill(const ApplicationHandle& app) {
  auto& process = app->states().get<AgentProcess>("AgentProcess");
  auto lock = process.lock();
  if (lock.poisoned()) return;
  if (lock->child && !lock->child->exit_status) {
    (void)posix::send_signal(lock->child->pid, SIGKILL);
  }
}

bool is_upgrade_exit(int raw) {
  return WIFEXITED(raw) && WEXITSTATUS(raw) == AGENT_UPGRADE_EXIT_CODE;
}

// Receives lines until the output ends; kills the agent when no panel address came in time.
void receive_output(const ApplicationHandle& app, OutputLineChannel::Receiver& lines,
                    bool& panel_url_seen, std::chrono::steady_clock::time_point deadline) {
  std::string batch;
  for (;;) {
    // Echoed lines are written in batches, but never held back once nothing further waits.
    if (!lines.ready()) console::flush();
    RecvStatus got;
    if (panel_url_seen) {
      got = lines.recv(batch);
    } else {
      if (std::chrono::steady_clock::now() >= deadline) {
        deadline_kill(app);
        break;
      }
      got = lines.recv_until(batch, deadline);
      if (got == RecvStatus::kTimeout) {
        deadline_kill(app);
        break;
      }
    }
    if (got == RecvStatus::kDisconnected) break;
    std::string_view rest = batch;
    while (!rest.empty()) {
      // Lines that arrived together still count one by one against the deadline: handling a
      // line may wait for the main thread.
      if (!panel_url_seen && std::chrono::steady_clock::now() >= deadline) {
        deadline_kill(app);
        console::flush();
        return;
      }
      size_t end = rest.find('\n');
      handle_output_line(app, rest.substr(0, end), panel_url_seen);
      rest.remove_prefix(end + 1);
    }
  }
  console::flush();
}

}  // namespace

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
  for (;;) {
    auto executable = locate_agent_executable(app);
    if (!executable) return {};
    set_stage_text(app, AGENT_STARTING_STAGE_TEXT);
    auto config = prepare_agent_config(app);
    if (!config) return config.error();
    auto started = start_agent_process(app, *executable, *config);
    if (!started) return started.error();
    if (!started->has_value()) return {};
    StartedAgent& agent = **started;

    {
      auto& process = app->states().get<AgentProcess>("AgentProcess");
      auto lock = process.lock_or_fatal("AgentProcess");
      lock->child = std::move(agent.child);
    }

    auto tail = std::make_shared<StderrTail>();
    spawn_detached([pipe = std::move(agent.stderr_pipe), tail]() mutable {
      run_thread_body("agent-stderr",
                      [&] { collect_stderr_tail(std::move(pipe), std::move(tail)); });
    });
    auto [sender, receiver] = OutputLineChannel::make();
    spawn_detached([pipe = std::move(agent.stdout_pipe), sender = std::move(sender)]() mutable {
      run_thread_body("agent-stdout",
                      [&] { read_output_lines(std::move(pipe), std::move(sender)); });
    });

    auto deadline = std::chrono::steady_clock::now() + agent_timings().start_timeout;
    bool panel_url_seen = false;
    receive_output(app, receiver, panel_url_seen, deadline);

    std::optional<int> status = collect_agent_exit(app);
    if (status && is_upgrade_exit(*status)) {
      console::print_line("[desktop] Agent 升级完成，重新启动新版本");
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
      // The agent has ended, so its last words on standard error are at most a moment behind;
      // without this short wait they would race the join and the page could miss the very
      // lines that say what went wrong. A descendant that keeps the pipe open cannot hold the
      // page back longer than the bound.
      lock.wait_until(tail->ended_changed,
                      std::chrono::steady_clock::now() + STDERR_TAIL_SETTLE_TIME,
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

std::optional<int> collect_agent_exit(const ApplicationHandle& app) {
  auto& process = app->states().get<AgentProcess>("AgentProcess");
  const auto poll_interval = agent_timings().stop_poll_interval;
  for (;;) {
    std::shared_ptr<posix::Fd> pidfd;
    {
      auto lock = process.lock_or_fatal("AgentProcess");
      if (!lock->child) return std::nullopt;
      AgentChild& child = *lock->child;
      child.stdin_pipe.reset();
      std::optional<int> status = child.exit_status;
      bool ended = status.has_value();
      if (!ended) {
        auto r = posix::wait_nohang(child.pid);
        ended = !r || r->has_value();  // a failed wait gives no status
        if (r && r->has_value()) status = **r;
      }
      if (ended) {
        child.exit_status = status;
        lock->child.reset();
        return status;
      }
      pidfd = child.pidfd;
    }
    // Wait for the end without the mutex: a stop asked for meanwhile takes the child out and
    // ends it, instead of waiting behind an agent that closed its output but lives on.
    if (pidfd && pidfd->valid()) {
      posix::wait_pidfd_readable(*pidfd, -1);
    } else {
      posix::wait_pidfd_readable(posix::Fd(), static_cast<int>(poll_interval.count()));
    }
  }
}

}  // namespace bx
