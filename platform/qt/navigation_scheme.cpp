#include "platform/qt/navigation_scheme.h"

#include <QBuffer>
#include <QByteArray>
#include <QRandomGenerator>
#include <QWebEngineUrlRequestJob>
#include <cctype>
#include <optional>

#include "platform/qt/main_thread.h"
#include "platform/qt/qt_app.h"

namespace bx::qt {
namespace {

// A page that goes on at once to the address, replacing itself in the history. The engine
// reads the address from the script's text with its own parser.
void serve(QWebEngineUrlRequestJob* job, const std::string& target) {
  QByteArray literal;
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      literal += c;
    } else {
      literal += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
    }
  }
  auto* buffer = new QBuffer(job);
  buffer->setData("<!doctype html><meta charset=\"utf-8\"><script>location.replace(\"" + literal +
                  "\")</script>");
  buffer->open(QIODevice::ReadOnly);
  job->reply("text/html", buffer);
}

}  // namespace

QString new_navigation_token() {
  quint32 random[4];
  QRandomGenerator::system()->fillRange(random);
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(random), sizeof random).toHex());
}

QUrl navigation_url(const QString& token) {
  return QUrl(QString::fromLatin1(NAVIGATION_SCHEME) + ":" + token);
}

void NavigationSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  guard_main([&] {
    // The token is what no page can supply. The initiator is checked besides: a load that a
    // page started names the page's origin there, the program's own names none.
    std::optional<std::string> target;
    if (job->requestMethod() == "GET" && job->initiator().isEmpty()) {
      target = app_->take_navigation(job->requestUrl().path(QUrl::FullyEncoded));
    }
    if (!target) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    serve(job, *target);
  });
}

}  // namespace bx::qt
