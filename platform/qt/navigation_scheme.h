// The page that takes a web view on to another address. Internal to the desktop backend.
#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <string>

namespace bx::qt {

class QtApp;

// The scheme of the page that takes a web view on to another address: the address is the scheme
// and a one-time token that the program hands out for each navigation it starts.
inline constexpr char NAVIGATION_SCHEME[] = "brelnovax-navigation";

// A token for one navigation, which no page can guess.
QString new_navigation_token();
// The address of the page that goes on to where the navigation with this token goes.
QUrl navigation_url(const QString& token);

// Serves the page that takes a web view on to another address, to navigations that the program
// started itself: the token in the address is known only to the program and is good for one load.
// Every other request is refused, so that no page can have the program's own page go on to an
// address of its choosing (a script's among them).
class NavigationSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  NavigationSchemeHandler(QtApp* app, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), app_(app) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QtApp* app_;
};

}  // namespace bx::qt
