#include "platform/qt/qt_platform.h"

#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QWebEngineUrlScheme>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/posix/console.h"
#include "platform/posix/environment.h"
#include "platform/posix/exit_signals.h"
#include "platform/qt/asset_scheme.h"
#include "platform/qt/icon.h"
#include "platform/qt/navigation_scheme.h"
#include "platform/qt/qt_app.h"
#include "platform/run_sequence.h"

namespace bx::qt {
namespace {

// The exit signals end the program through the exit request.
Status route_exit_signals(QtApp& app) {
  Result<int> fd = posix::exit_signal_fd();
  if (!fd) return fd.error();
  auto* notifier = new QSocketNotifier(*fd, QSocketNotifier::Read, qApp);
  std::weak_ptr<QtApp> weak = app.weak_from_this();
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [weak] {
    guard_main([&] {
      if (!posix::take_exit_signals()) return;
      if (auto a = weak.lock()) a->request_exit(0);
    });
  });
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

// The platform plug-in the toolkit will load: the one asked for, else the one of the session.
bool uses_x_display() {
  const char* asked = ::getenv("QT_QPA_PLATFORM");
  if (asked != nullptr && asked[0] != '\0') return std::strncmp(asked, "xcb", 3) == 0;
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  return wayland == nullptr || wayland[0] == '\0';
}

// The toolkit ends the process on its own (an abort with a core dump) when it cannot reach an X
// display at its start: whether one answers is found out first.
Status check_x_display() {
  const char* name = ::getenv("DISPLAY");
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(name, &screen);
  int failure = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  if (failure == 0) return {};
  std::string display = name != nullptr && name[0] != '\0' ? name : "(DISPLAY is not set)";
  return error("cannot open the display " + display + ": no X server answers there");
}

// The plug-ins release what must not outlive the process (the single-instance socket and its
// lock) also when the application never ran.
void shut_plugins_down(AppSpec& spec) {
  for (auto& plugin : spec.plugins) plugin->shutdown();
}

// What the toolkit's fatal messages and its own ends of the process find, for an orderly end: the
// spec while the application is built, then the running application.
AppSpec* building_spec = nullptr;
class QtRunningApp;
QtRunningApp* running_app = nullptr;

void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& text);
QtMessageHandler toolkit_handler = nullptr;
void on_exit_call();

// How long the web engine may take at the end to write out what it holds: a teardown that hangs
// (on a display that has gone) must not keep the process alive.
constexpr std::chrono::seconds ENGINE_TEARDOWN_LIMIT{10};

class QtRunningApp final : public RunningApp {
 public:
  QtRunningApp(std::shared_ptr<QtApp> app, AppSpec spec, AppContext context)
      : app_(std::move(app)),
        spec_(std::move(spec)),
        context_(std::move(context)),
        end_([this] { end_application(*app_, spec_, code_); }) {}

  ApplicationHandle handle() override { return app_; }

  [[noreturn]] void run(RunEventHandler on_run) override {
    on_run_ = on_run;
    app_->set_spec(&spec_);
    running_app = this;
    RunHooks hooks;
    hooks.before_loop = [] {
      // Registered last, so that it runs first when the toolkit ends the process with exit():
      // it does so from its event processing once the display connection has broken.
      std::atexit(on_exit_call);
    };
    hooks.loop = [this] {
      QApplication::exec();
      code_ = app_->exit_code().value_or(0);
      stage_ = Stage::kHiding;
      return code_;
    };
    hooks.hide_everything = [this] {
      app_->hide_all();
      QGuiApplication::sync();
      stage_ = Stage::kStoppingAgent;
    };
    run_until_exit(app_, spec_, app_->main_thread(), on_run, hooks);
    tear_down_and_end();
  }

  // The toolkit calls exit() from its event processing once the display connection has broken,
  // while the program runs or on its way out. What the orderly end has not begun by then is done
  // here, with the windows gone: the agent is stopped gracefully, and the web engine is torn down
  // so that it writes out what the pages stored (the panel's sign-in).
  [[noreturn]] void end_on_exit_call() {
    // Should the rest call exit() again, it comes back here rather than to the static
    // destructors of what is still running.
    std::atexit(on_exit_call);
    Stage stage = stage_;
    if (stage == Stage::kRunning) {
      code_ = 101;
      console::flush();
      print_error_line("the connection to the display was lost: stopping the agent and ending");
    }
    if (stage < Stage::kStoppingAgent) {
      stage_ = Stage::kStoppingAgent;
      // Nothing may be thrown out of an exit handler.
      guard_main([&] { deliver_final_exit(app_, app_->main_thread(), on_run_, code_); });
    }
    if (stage < Stage::kTearingDown) tear_down_and_end();
    end_.now();
  }

  // A fatal error of the toolkit: with the windows gone, the agent is still stopped gracefully and
  // the plug-ins shut down before the process ends as on a fatal error of the program. The
  // toolkit is not trusted with a teardown after that.
  [[noreturn]] void end_abruptly(const std::string& why) {
    if (stage_ != Stage::kRunning) ::_exit(code_);  // the orderly end is under way already
    stage_ = Stage::kStoppingAgent;
    code_ = 101;
    console::flush();
    print_error_line(why);
    // Called back from the toolkit's own end of the process, where nothing may be thrown.
    guard_main([&] { deliver_final_exit(app_, app_->main_thread(), on_run_, code_); });
    end_.now();
  }

 private:
  // How far the end has come; each part of it is begun once.
  enum class Stage { kRunning, kHiding, kStoppingAgent, kTearingDown };

  // The engine writes out what it holds in memory (the cookies and local storage among it) only
  // as it is torn down: the pages' stores as their profile goes, which close_web_views waits
  // for, the rest with the application object; its helper processes end with it. The plug-ins
  // shut down after it, and the process ends.
  [[noreturn]] void tear_down_and_end() {
    stage_ = Stage::kTearingDown;
    end_.after(
        [this] {
          app_->close_web_views();
          delete qApp;
        },
        ENGINE_TEARDOWN_LIMIT);
  }

  std::shared_ptr<QtApp> app_;
  AppSpec spec_;
  AppContext context_;
  RunEventHandler on_run_;
  Stage stage_ = Stage::kRunning;
  int code_ = 0;
  BoundedEnd end_;
};

void on_exit_call() {
  if (running_app != nullptr) running_app->end_on_exit_call();
}

std::string first_line(const QString& text) {
  QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
  return line.toStdString();
}

// A fatal message of the toolkit would abort the process with a core dump, leaving the plug-ins'
// files and the agent behind.
void on_toolkit_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (toolkit_handler != nullptr) toolkit_handler(type, context, text);
    return;
  }
  if (running_app != nullptr) {
    running_app->end_abruptly("the desktop toolkit failed: " + first_line(text));
  }
  console::flush();
  if (building_spec != nullptr) shut_plugins_down(*building_spec);
  // Its own text blames the installation; the messages before it tell what went wrong.
  print_error_line(
      "thread 'main' ended on a fatal error: error while building the application: the desktop "
      "toolkit found no platform plug-in that could open the display");
  ::_exit(101);
}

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
    // The page that takes the window on to the panel is local content too: no remote page may
    // load it or navigate to it, and no page may fetch it (the scheme takes no cross-origin
    // requests).
    QWebEngineUrlScheme navigation(NAVIGATION_SCHEME);
    navigation.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    navigation.setFlags(QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(navigation);

    // The plug-ins come first: a later launch hands over to the running instance and ends
    // before it opens anything, even where it could not reach the display.
    auto app = std::make_shared<QtApp>(std::move(args), context);
    if (Status s = start_application(app, spec, context); !s) return s.error();

    if (!has_display()) {
      shut_plugins_down(spec);
      return error("no display to show windows on (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    if (uses_x_display()) {
      if (Status s = check_x_display(); !s) {
        shut_plugins_down(spec);
        return s.error();
      }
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
    building_spec = &spec;
    toolkit_handler = qInstallMessageHandler(on_toolkit_message);
    auto* application = new QApplication(argc_, argv_);
    // Closing the window never ends the program by itself: the shell decides what a close does.
    application->setQuitOnLastWindowClosed(false);
    const RgbaImageView& view = context.default_window_icon;
    if (auto icon = icon_from_rgba(view.rgba, view.width, view.height, false)) {
      QApplication::setWindowIcon(*icon);
    }
    if (Status s = route_exit_signals(*app); !s) {
      building_spec = nullptr;
      shut_plugins_down(spec);
      return error("cannot route exit signals: " + s.error().text);
    }
    // The spec moves into the running application, which takes over its orderly end.
    building_spec = nullptr;
    return std::unique_ptr<RunningApp>(
        std::make_unique<QtRunningApp>(app, std::move(spec), std::move(context)));
  }

 private:
  int& argc_;
  char** argv_;
};

}  // namespace

std::unique_ptr<Platform> make_platform(int& argc, char** argv) {
  // The toolkit, the web engine and the graphics drivers would take a relative folder of the
  // environment as it is and make folders below the working directory; the agent still gets
  // the environment as it was started.
  posix::drop_relative_base_directories();
  return std::make_unique<QtPlatform>(argc, argv);
}

}  // namespace bx::qt
