/*
 * Serves the program's own pages from the embedded assets over its own scheme. page_url builds an
 * address under APP_SCHEME and APP_HOST. The engine hands each request for that scheme to
 * requestStarted, which runs serve under guard_main. serve denies other hosts and methods other
 * than GET, looks up the decoded path (an empty path or "/" means /index.html), and replies with
 * the bytes and a type chosen from the extension.
 */
#include "platform/qt/asset_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <optional>
#include <vector>

#include "platform/qt/main_thread.h"
#include "platform/qt/strings.h"

namespace bx::qt {
namespace {

// The match is case-sensitive, so "/app.JS" gets application/octet-stream.
QByteArray mime_type(const QByteArray& path) {
  if (path.endsWith(".html") || path.endsWith(".htm")) return "text/html";
  if (path.endsWith(".js") || path.endsWith(".mjs")) return "text/javascript";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".svg")) return "image/svg+xml";
  if (path.endsWith(".png")) return "image/png";
  if (path.endsWith(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

QUrl page_url(const std::string& page) {
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return QUrl(QString::fromLatin1(APP_SCHEME) + "://" + QLatin1String(APP_HOST) + "/" + qstr(path));
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  guard_main([&] { serve(job); });
}

void AssetSchemeHandler::serve(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(APP_HOST) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The path is decoded before lookup, so "/a%20b.html" is looked up as "/a b.html".
  QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
  if (path.isEmpty() || path == "/") path = "/index.html";
  std::optional<std::vector<uint8_t>> content =
      assets_ ? assets_->get(std::string_view(path.constData(), size_t(path.size())))
              : std::nullopt;
  if (!content) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The buffer is a child of the job, so the job frees it.
  auto* buffer = new QBuffer(job);
  buffer->setData(reinterpret_cast<const char*>(content->data()), qsizetype(content->size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime_type(path), buffer);
}

}  // namespace bx::qt
