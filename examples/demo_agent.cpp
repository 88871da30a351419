// A demo agent: a stand-in for the real Brelnovax FRP agent that lets you watch the desktop shell
// work without an account or a server. Put it beside the shell's executable as "brelnovax-agent"
// and start the shell.
//
// The shell starts it as `brelnovax-agent --config <path> --stdout-status ...` in the shell's data
// folder; this demo ignores its arguments. What the shell reads from it:
//   - "AGENT_STATUS: {json}" lines on standard output, which become the tray's tooltip and
//     picture; this demo switches frpcRunning now and then so that the picture changes;
//   - the first line with "http://" in it, which sends the shell's window to that address; this
//     demo serves a small control page at it from 127.0.0.1.
// The shell asks it to end by closing its standard input, then with SIGTERM; either ends it with
// status 0, which the shell takes as a normal end.
//
// By hand: run it in a terminal and open the printed address; Ctrl-D or Ctrl-C ends it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "examples/tiny_http_server.h"

namespace {

constexpr auto kStatusInterval = std::chrono::seconds(3);
constexpr int kTicksBetweenToggles = 5;

std::atomic<bool> frpc_running{true};

std::mutex stop_mutex;
std::condition_variable stop_cv;
bool stop_requested = false;

void request_stop() {
  std::lock_guard lock(stop_mutex);
  stop_requested = true;
  stop_cv.notify_all();
}

std::string status_json() {
  return std::string(R"({"agentVersion":"0.0.0-demo","registered":true,"frpcRunning":)") +
         (frpc_running ? "true" : "false") + R"(,"tunnelCount":1})";
}

// One write per line, so that the shell sees each line as soon as it is printed and whole.
void print_line(const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more; keep running until told to stop
    done += static_cast<size_t>(n);
  }
}

constexpr const char* kPanelPage = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brelnovax FRP 演示面板</title>
<style>body{font-family:system-ui,sans-serif;margin:2em;line-height:1.6}</style>
</head>
<body>
<h1>Brelnovax FRP 演示面板</h1>
<p>这是演示用的代理程序：它不连接任何服务器，只用来展示桌面程序如何启动代理、打开控制面板并在托盘上显示状态。</p>
<p>状态：<span id="status">读取中…</span></p>
<script>
async function refresh() {
  const el = document.getElementById('status');
  try {
    const s = await (await fetch('/status')).json();
    el.textContent = (s.frpcRunning ? 'frpc 运行中' : 'frpc 已停止') + '，隧道 ' + s.tunnelCount + ' 条';
  } catch (e) {
    el.textContent = '代理已停止';
  }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)";

bx::demo::HttpResponse answer(const std::string& path) {
  if (path == "/status") return {200, "application/json", status_json()};
  return {200, "text/html; charset=utf-8", kPanelPage};
}

}  // namespace

int main() {
  // Both threads below and the server's inherit this mask, so SIGTERM and SIGINT reach only the
  // thread that waits for them, and never interrupt a write halfway.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bx::demo::Listener listener = bx::demo::listen_loopback();
  if (listener.fd < 0) {
    std::fprintf(stderr, "demo agent: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  bx::demo::serve_in_background(listener.fd, answer);

  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    request_stop();
  }).detach();
  std::thread([] {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    request_stop();
  }).detach();

  print_line("AGENT_STATUS: " + status_json());
  print_line("控制面板: http://127.0.0.1:" + std::to_string(listener.port) + "/");

  std::unique_lock lock(stop_mutex);
  for (int tick = 1; !stop_cv.wait_for(lock, kStatusInterval, [] { return stop_requested; });
       ++tick) {
    if (tick % kTicksBetweenToggles == 0) frpc_running = !frpc_running;
    print_line("AGENT_STATUS: " + status_json());
  }
  // The other threads are still blocked in read, sigwait or accept; ending without running
  // destructors keeps a late one from touching the lock above after it is gone.
  std::_Exit(0);
}
