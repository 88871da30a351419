// The web engine's profile of the program's windows, in this process on a private X display: what
// the engine has taken into its stores is written out, and its files let go of, by the time the
// profile is closed; a file there that stays open holds the close no longer than its limit.
#include "platform/qt/web_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QNetworkCookie>
#include <QObject>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/x_display.h"

namespace bx::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the toolkit's events until condition holds; false once timeout has passed without it.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// The files below folder that a descriptor of this process refers to.
std::vector<std::string> open_below(const fs::path& folder) {
  std::vector<std::string> open;
  std::string prefix = fs::canonical(folder).string() + "/";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return {"(cannot list /proc/self/fd)"};
  while (dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    std::string_view path(target, n > 0 ? size_t(n) : 0);
    if (path.starts_with(prefix)) open.emplace_back(path.substr(prefix.size()));
  }
  ::closedir(fds);
  return open;
}

using test::read_file;

// One display, one application and one web engine for the whole run: the engine cannot be
// started again in a process once it has shut down.
class WebEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = xtest::VirtualDisplay::start();
    ASSERT_NE(display_, nullptr) << "Xvfb did not start";
    tmp_ = std::make_unique<test::TempDir>("bx-profile");
    root_ = tmp_->path();
    // The engine and the toolkit keep nothing in the user's folders, and reach no session of
    // the user's.
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", root_.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (root_ / name).c_str(), 1);
    }
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    // The web engine refuses to run as root with its sandbox; tests may run as root.
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }

  void TearDown() override {
    application_.reset();
    display_.reset();
    tmp_.reset();
  }

  // A data folder of its own for each profile: two profiles must not share their stores.
  static fs::path new_data_folder(const std::string& name) {
    fs::path data = root_ / name;
    fs::create_directories(data);
    return data;
  }

 private:
  inline static int argc_ = 1;
  inline static char name_[] = "qt_web_profile_test";
  inline static char* argv_[] = {name_, nullptr};
  inline static std::unique_ptr<xtest::VirtualDisplay> display_;
  inline static std::unique_ptr<test::TempDir> tmp_;
  inline static fs::path root_;
  inline static std::unique_ptr<QApplication> application_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebEngineEnvironment);

// The engine holds a new cookie in memory and writes it out half a minute later, or as its store
// closes: here, on threads of the engine's own after the profile has gone. A close that returned
// before them would let the process end with the cookie unwritten (a lost sign-in).
TEST(WebProfileClose, ACookieTheStoreHasTakenIsWrittenOutByTheTimeTheCloseReturns) {
  fs::path data = WebEngineEnvironment::new_data_folder("data");
  QWebEngineProfile* profile = new_web_profile(data, nullptr);
  ASSERT_FALSE(profile->isOffTheRecord());
  // The engine opens the profile's stores for its first page.
  auto page = std::make_unique<QWebEnginePage>(profile);
  page->setUrl(QUrl("about:blank"));
  bool taken = false;
  QObject::connect(profile->cookieStore(), &QWebEngineCookieStore::cookieAdded,
                   [&](const QNetworkCookie& cookie) { taken |= cookie.name() == "signed-in"; });
  QNetworkCookie cookie("signed-in", "yes");
  cookie.setPath("/");
  cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
  profile->cookieStore()->setCookie(cookie, QUrl("http://127.0.0.1/"));
  ASSERT_TRUE(spin_until([&] { return taken; })) << "the engine did not take the cookie";

  page.reset();
  EXPECT_TRUE(close_web_profile(profile, 60s));
  // The graphics side's caches may stay open until the engine ends; no store may.
  std::vector<std::string> stores;
  for (const std::string& file : open_below(data / "webview")) {
    if (!file.starts_with("GPUCache/") && !file.starts_with("GrShaderCache/")) {
      stores.push_back(file);
    }
  }
  EXPECT_EQ(stores, std::vector<std::string>{});
  EXPECT_NE(read_file(data / "webview" / "Cookies").find("signed-in"), std::string::npos)
      << "the cookie is not in the engine's file";
}

TEST(WebProfileClose, AFileThatStaysOpenInTheFolderHoldsTheCloseOnlyUntilTheLimit) {
  fs::path data = WebEngineEnvironment::new_data_folder("held");
  QWebEngineProfile* profile = new_web_profile(data, nullptr);
  fs::create_directories(data / "webview");
  int held = ::open((data / "webview" / "held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(close_web_profile(profile, 50ms));
  ::close(held);
}

}  // namespace
}  // namespace bx::qt
