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

#include "tests/gui/web_engine_environment.h"
#include "tests/support/files.h"

namespace bx::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guitest::spin_until;
using guitest::WebEngineEnvironment;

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

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebEngineEnvironment);

// The engine holds a new cookie in memory and writes it out half a minute later, or as its store
// closes: here, on threads of the engine's own after the profile has gone. A close that returned
// before them would let the process end with the cookie unwritten (a lost sign-in).
TEST(WebProfileClose, ACookieTheStoreHasTakenIsWrittenOutByTheTimeTheCloseReturns) {
  fs::path data = WebEngineEnvironment::new_folder("data");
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
  fs::path data = WebEngineEnvironment::new_folder("held");
  QWebEngineProfile* profile = new_web_profile(data, nullptr);
  fs::create_directories(data / "webview");
  int held = ::open((data / "webview" / "held").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(close_web_profile(profile, 50ms));
  ::close(held);
}

}  // namespace
}  // namespace bx::qt
