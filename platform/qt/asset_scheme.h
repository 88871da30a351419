// The program's own pages, served from the embedded assets. Internal to the desktop backend.
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <string>

#include "platform/asset_provider.h"

namespace bx::qt {

// The scheme under which the program's own pages are served from the embedded assets, so that
// the web engine treats them as local, secure content of one origin.
inline constexpr char APP_SCHEME[] = "brelnovax";
inline constexpr char APP_HOST[] = "localhost";

// The address of one of the program's own pages, by its path among the assets.
QUrl page_url(const std::string& page);

// Serves the program's own pages from the embedded assets.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetProvider* assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void serve(QWebEngineUrlRequestJob* job);

  const AssetProvider* assets_;
};

}  // namespace bx::qt
