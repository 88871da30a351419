#include "platform/qt/qt_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QWebEngineUrlScheme>
#include <cstring>
#include <filesystem>

#include "platform/qt/qt_app.h"

namespace bx::qt {
namespace {

// Written by the signal handler, read by the event loop.
int signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

// SIGTERM (logout, kill), SIGINT (Ctrl-C) and SIGHUP (the terminal went away) end the program
// through the exit request, so that the agent is stopped gracefully rather than orphaned.
Status route_exit_signals(QtApp& app) {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return error(os_error_text(errno));
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, qApp);
  std::weak_ptr<QtApp> weak = app.weak_from_this();
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [weak] {
    guard_main([&] {
      char buf[64];
      while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
      }
      if (auto a = weak.lock()) a->request_exit(0);
    });
  });
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) return error(os_error_text(errno));
  }
  return {};
}

// A render node or card of the kernel's graphics drivers, or the proprietary driver's device.
bool has_gpu_device() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return std::filesystem::exists("/dev/nvidia0", ec);
}

bool has_display() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = ::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

class QtRunningApp final : public RunningApp {
 public:
  QtRunningApp(std::shared_ptr<QtApp> app, AppSpec spec, AppContext context)
      : app_(std::move(app)), spec_(std::move(spec)), context_(std::move(context)) {}

  ApplicationHandle handle() override { return app_; }

  [[noreturn]] void run(RunEventHandler on_run) override {
    ApplicationHandle handle = app_;
    app_->set_spec(&spec_);
    if (spec_.setup) {
      Status s = spec_.setup(handle);
      if (!s) fatal("Failed to setup app: " + s.error().text);
    }
    on_run(handle, RunEvent{RunEventKind::kReady, 0});
    QApplication::exec();
    int code = app_->exit_code().value_or(0);
    // Callers waiting on the main thread are released before the handlers stop the agent.
    app_->main_thread().shutdown();
    app_->hide_all();
    QGuiApplication::sync();
    guard_main([&] {
      on_run(handle, RunEvent{RunEventKind::kExitRequested, code});
      on_run(handle, RunEvent{RunEventKind::kExit, code});
    });
    // The web engine's helper processes end with their parent.
    end_application(*app_, spec_, code);
  }

 private:
  std::shared_ptr<QtApp> app_;
  AppSpec spec_;
  AppContext context_;
};

class QtPlatform final : public Platform {
 public:
  QtPlatform(int& argc, char** argv) : argc_(argc), argv_(argv) {}

  Result<std::unique_ptr<RunningApp>> build(AppSpec spec, AppContext context) override {
    std::vector<std::string> args(argv_, argv_ + argc_);

    // The program's own pages count as local, secure content only when the scheme is known
    // before the web engine starts, that is before the application object exists.
    QWebEngineUrlScheme scheme(APP_SCHEME);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);

    // The plug-ins come first: a later launch hands over to the running instance and ends
    // before it opens anything, even where it could not reach the display.
    auto app = std::make_shared<QtApp>(std::move(args), context);
    if (Status s = start_application(app, spec, context); !s) return s.error();

    if (!has_display()) {
      return error("no display to show windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    // Without a GPU, OpenGL is emulated on the processor: the web view's scene drawn in software
    // starts sooner and takes about 60 MiB less. QT_QUICK_BACKEND still decides when it is set.
    if (!has_gpu_device() && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (context.config.product_name) {
      QCoreApplication::setApplicationName(QString::fromStdString(*context.config.product_name));
    }
    if (context.config.app_version) {
      QCoreApplication::setApplicationVersion(QString::fromStdString(*context.config.app_version));
    }
    auto* application = new QApplication(argc_, argv_);
    // Closing the window only hides it; the program lives in the tray until it is quit.
    application->setQuitOnLastWindowClosed(false);
    const RgbaImageView& view = context.default_window_icon;
    if (auto icon = icon_from_rgba(view.rgba, view.width, view.height, false)) {
      QApplication::setWindowIcon(*icon);
    }
    if (Status s = route_exit_signals(*app); !s) {
      return error("cannot route exit signals: " + s.error().text);
    }
    return std::unique_ptr<RunningApp>(
        std::make_unique<QtRunningApp>(app, std::move(spec), std::move(context)));
  }

 private:
  int& argc_;
  char** argv_;
};

}  // namespace

std::unique_ptr<Platform> make_platform(int& argc, char** argv) {
  return std::make_unique<QtPlatform>(argc, argv);
}

}  // namespace bx::qt
