#include "platform/qt/web_profile.h"

#include <fcntl.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <string>
#include <system_error>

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

}  // namespace bx::qt
