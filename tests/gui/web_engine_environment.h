// One private X display, one application and one web engine for a whole test program, for tests
// that run parts of the desktop backend in their own process: the engine cannot be started again
// in a process once it has shut down. The engine and the toolkit keep nothing in the user's
// folders and reach no session of the user's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QWebEngineProfile>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/x_display.h"

namespace bx::qt::guitest {

class WebEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = xtest::VirtualDisplay::start();
    ASSERT_NE(display_, nullptr) << "Xvfb did not start";
    tmp_ = std::make_unique<test::TempDir>("bx-engine");
    const std::filesystem::path& root = tmp_->path();
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", root.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (root / name).c_str(), 1);
    }
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    // The web engine refuses to run as root with its sandbox; tests may run as root.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }

  void TearDown() override {
    // The engine shuts down with its profiles and the application, in that order.
    scratch_profile_.reset();
    application_.reset();
    display_.reset();
    tmp_.reset();
  }

  // A folder of its own under the run's temporary folder: two profiles must not share stores.
  static std::filesystem::path new_folder(const std::string& name) {
    std::filesystem::path folder = tmp_->path() / name;
    std::filesystem::create_directories(folder);
    return folder;
  }

  // A profile that keeps nothing, shared by the program's tests.
  static QWebEngineProfile* scratch_profile() {
    if (!scratch_profile_) scratch_profile_ = std::make_unique<QWebEngineProfile>();
    return scratch_profile_.get();
  }

 private:
  inline static int argc_ = 1;
  inline static char name_[] = "qt-test";
  inline static char* argv_[] = {name_, nullptr};
  inline static std::unique_ptr<xtest::VirtualDisplay> display_;
  inline static std::unique_ptr<test::TempDir> tmp_;
  inline static std::unique_ptr<QApplication> application_;
  inline static std::unique_ptr<QWebEngineProfile> scratch_profile_;
};

// Runs the toolkit's events until condition holds; false once timeout has passed without it.
inline bool spin_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

}  // namespace bx::qt::guitest
