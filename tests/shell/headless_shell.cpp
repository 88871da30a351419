// The shell's whole program on the headless platform, so that tests can run it as a process:
// exit statuses, the later launch, "--minimized" and the fatal paths.
//
// Environment: BX_TEST_RESOURCE_DIR (where the agent is looked for), BX_TEST_CALL_LOG (a file
// that receives every platform call, one per line), BX_TEST_CONTROL (a FIFO from which the user's
// events are read, one per line: "menu <id>", "tray <left|right> <down|up>", "close <label>",
// "destroy <label>", "load <label>", "minimize <label>", "answer", "restart"), BX_TEST_FAIL (an
// operation whose next use fails, e.g. "window"), BX_TEST_SETENV ("NAME=VALUE", set in the
// environment while the application is built, as the desktop's graphics stack does),
// BX_TEST_HOLD_SETUP (a FIFO: once the application is built, with its plug-ins initialised, the
// program records "held before setup" and waits there for one line before the event loop runs the
// setup step), BX_TEST_HAND_OVER_MS (how long a later launch waits for the running instance's
// answer), BX_TEST_SOCKET_CHECK_MS (how often the running instance looks for its socket),
// BX_TEST_NO_LOCKS_UNDER (a folder under which flock fails as on a file system without locks,
// tests/plugins_single/no_locks.cpp) and BX_TEST_STOP_GRACE_MS (how long the stop waits for the
// agent before it kills it).
//
// As on the desktop, SIGTERM, SIGINT and SIGHUP ask the application to exit.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "context/identity.h"
#include "platform/headless/headless_app.h"
#include "platform/posix/dirs.h"
#include "platform/posix/exit_signals.h"
#include "shell/entry.h"
#include "shell/plugins.h"
#include "supervisor/agent_process.h"

namespace {

using bx::headless::HeadlessApp;

void handle_command(const std::weak_ptr<HeadlessApp>& weak, const std::string& line) {
  auto app = weak.lock();
  if (!app) return;
  std::istringstream words(line);
  std::string verb, a, b;
  words >> verb >> a >> b;
  if (verb == "menu") {
    app->click_menu(a);
  } else if (verb == "tray") {
    bx::TrayEvent e;
    e.button = a == "right" ? bx::MouseButton::kRight : bx::MouseButton::kLeft;
    e.state = b == "down" ? bx::MouseButtonState::kDown : bx::MouseButtonState::kUp;
    app->tray_event("main-tray", e);
  } else if (verb == "close") {
    app->request_close(a);
  } else if (verb == "destroy") {
    app->post([app, a] { app->destroy_window(a); });
  } else if (verb == "load") {
    app->post([app, a] {
      if (auto w = app->window(a)) w->finish_load();
    });
  } else if (verb == "minimize") {
    app->post([app, a] {
      if (auto w = app->window(a)) w->minimize();
    });
  } else if (verb == "restart") {
    if (auto* process = app->services().try_get<bx::ProcessControl>()) process->restart();
  } else if (verb == "answer") {
    app->post([app] { app->answer_message_boxes(); });
  }
}

// Opened for reading and writing, so the FIFO never reports an end between two writers.
void serve_control(std::weak_ptr<HeadlessApp> weak, std::string fifo) {
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  std::string pending;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      handle_command(weak, line);
    }
  }
}

// Holds the program between the build and the event loop when asked to.
class HeldPlatform : public bx::Platform {
 public:
  HeldPlatform(std::unique_ptr<bx::headless::HeadlessPlatform> inner, std::string fifo)
      : inner_(std::move(inner)), fifo_(std::move(fifo)) {}

  bx::Result<std::unique_ptr<bx::RunningApp>> build(bx::AppSpec spec,
                                                    bx::AppContext context) override {
    auto built = inner_->build(std::move(spec), std::move(context));
    if (built && !fifo_.empty()) {
      if (auto app = inner_->last_app()) app->record("held before setup");
      int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
      char c = 0;
      while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') {
      }
      if (fd >= 0) ::close(fd);
    }
    return built;
  }

 private:
  std::unique_ptr<bx::headless::HeadlessPlatform> inner_;
  std::string fifo_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bx::run_shell([args]() -> std::unique_ptr<bx::Platform> {
    auto platform = std::make_unique<bx::headless::HeadlessPlatform>([args](HeadlessApp& app) {
      app.set_args(args);
      app.set_data_dir(bx::posix::app_data_dir(bx::BUNDLE_IDENTIFIER));
      if (const char* dir = getenv("BX_TEST_RESOURCE_DIR")) {
        app.set_resource_dir(std::filesystem::path(dir));
      } else {
        app.set_resource_dir(bx::posix::executable_dir());
      }
      if (const char* log = getenv("BX_TEST_CALL_LOG")) {
        int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        app.set_call_sink([fd](const std::string& call) {
          std::string line = call + "\n";
          (void)!::write(fd, line.data(), line.size());
        });
      }
      if (const char* fail = getenv("BX_TEST_FAIL")) app.fail_next(fail, "injected failure");
      if (const char* ms = getenv("BX_TEST_STOP_GRACE_MS")) {
        app.states().manage(std::make_shared<bx::AgentTimings>(
            bx::AgentTimings{.stop_grace = std::chrono::milliseconds(std::atoi(ms))}));
      }
      const char* hand_over_ms = getenv("BX_TEST_HAND_OVER_MS");
      const char* socket_check_ms = getenv("BX_TEST_SOCKET_CHECK_MS");
      if (hand_over_ms != nullptr || socket_check_ms != nullptr) {
        bx::SingleInstanceLimits limits;
        if (hand_over_ms)
          limits.hand_over_limit = std::chrono::milliseconds(std::atoi(hand_over_ms));
        if (socket_check_ms) {
          limits.socket_check_interval = std::chrono::milliseconds(std::atoi(socket_check_ms));
        }
        app.services().manage(std::make_shared<bx::SingleInstanceLimits>(limits));
      }
      // What the process entry left on the standard descriptors.
      for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        app.record("fd " + std::to_string(fd) + ": " + (ec ? "closed" : target.string()));
      }
      if (const char* set = getenv("BX_TEST_SETENV")) {
        std::string assignment(set);
        size_t eq = assignment.find('=');
        ::setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
      }
      std::weak_ptr<HeadlessApp> weak = app.weak_from_this();
      (void)bx::posix::watch_exit_signals([weak] {
        if (auto running = weak.lock()) running->request_exit(0);
      });
      if (const char* fifo = getenv("BX_TEST_CONTROL")) {
        std::thread(serve_control, app.weak_from_this(), std::string(fifo)).detach();
      }
    });
    const char* hold = getenv("BX_TEST_HOLD_SETUP");
    return std::make_unique<HeldPlatform>(std::move(platform), hold != nullptr ? hold : "");
  });
}
