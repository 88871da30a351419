#include "platform/qt/web_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace bx::qt {
namespace {

// The folder as the toolkit names it. A path that the platform's file-name encoding cannot carry
// both ways (bytes that are not UTF-8) is named through a descriptor of the data folder instead,
// which this process keeps open for as long as it runs.
QString toolkit_path(const std::filesystem::path& data, const std::string& child) {
  const std::string& bytes = data.native();
  QString name = QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size())));
  if (QFile::encodeName(name) == QByteArray(bytes.data(), qsizetype(bytes.size()))) {
    return name + "/" + QString::fromStdString(child);
  }
  std::error_code ignored;
  std::filesystem::create_directories(data, ignored);
  int fd = ::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name + "/" + QString::fromStdString(child);
  return QStringLiteral("/proc/self/fd/%1/").arg(fd) + QString::fromStdString(child);
}

// The profile's folder as the system names it, which is how the descriptors of this process name
// their files; nothing for a profile that keeps nothing, or a folder that is not there.
std::optional<std::string> storage_folder(const QWebEngineProfile& profile) {
  if (profile.isOffTheRecord()) return std::nullopt;
  QByteArray name = QFile::encodeName(profile.persistentStoragePath());
  if (name.isEmpty()) return std::nullopt;
  std::error_code ec;
  // Also takes a folder named through a descriptor of the data folder back to its own name.
  std::filesystem::path folder =
      std::filesystem::canonical(std::string(name.constData(), size_t(name.size())), ec);
  if (ec) return std::nullopt;
  return folder.native();
}

// Caches ("GPUCache", "GrShaderCache", "Code Cache" …) are rebuilt when missing, and the graphics
// side keeps its own open until the engine itself ends: they are not waited for.
bool in_a_cache(std::string_view relative) {
  for (size_t start = 0; start < relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) return false;  // the file's own name
    if (relative.substr(start, slash - start).ends_with("Cache")) return true;
    start = slash + 1;
  }
  return false;
}

// Whether a descriptor of this process refers to a store below folder, caches left out.
bool holds_file_below(const std::string& folder) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  std::string prefix = folder + "/";
  bool held = false;
  while (!held) {
    dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    std::string_view path(target, n > 0 ? size_t(n) : 0);
    held = path.starts_with(prefix) && !in_a_cache(path.substr(prefix.size()));
  }
  ::closedir(fds);
  return held;
}

}  // namespace

QWebEngineProfile* new_web_profile(const Result<std::filesystem::path>& dir, QObject* parent) {
  if (!dir) return new QWebEngineProfile(parent);  // nothing kept when there is no folder
  const std::filesystem::path& data = dir.value();
  // Kept in the data folder, so that what the control panel stores (its sign-in) survives a
  // restart of the program.
  QString storage = toolkit_path(data, "webview");
  // The engine starts with the first profile and takes the application's name then: a
  // profile that keeps nothing starts it first.
  delete new QWebEngineProfile();
  // A named profile makes its first folder at once, before another can be set, under the
  // application's name in the user's data folder. Named after the storage folder meanwhile,
  // the application has that first folder made inside it.
  QString app_name = QCoreApplication::applicationName();
  QString data_home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  const std::string& bytes = data.native();
  QString inside = QDir(data_home).relativeFilePath(
      QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size()))) + "/webview");
  bool renamed = !data_home.isEmpty() && !inside.startsWith(QLatin1String("..")) &&
                 QCoreApplication::organizationName().isEmpty();
  if (renamed) QCoreApplication::setApplicationName(inside);
  auto* profile = new QWebEngineProfile(QStringLiteral("webview"), parent);
  if (renamed) QCoreApplication::setApplicationName(app_name);
  profile->setPersistentStoragePath(storage);
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  return profile;
}

bool close_web_profile(QWebEngineProfile* profile, std::chrono::milliseconds limit) {
  if (profile == nullptr) return true;
  std::optional<std::string> folder = storage_folder(*profile);
  delete profile;
  if (!folder) return true;
  // Nothing tells when the engine's threads are done with the files; they take milliseconds.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (holds_file_below(*folder)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace bx::qt
