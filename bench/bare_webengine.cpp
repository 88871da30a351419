// The yardstick for desktop_bench: the least a Qt WebEngine window needs to show a page, so that
// what the desktop program spends beyond it can be told apart from what the web engine costs.
//
//   bare_webengine [options] URL|FILE [NEXT_URL DELAY_MS]
//
// A FILE is served through a custom scheme registered as the program registers its own (secure,
// local, host syntax) rather than opened as file://, because the program serves its start-up page
// that way: both then take the same route from bytes to pixels, a scheme handler in this process
// and a secure local origin in the renderer. NEXT_URL replaces the page after DELAY_MS, as the
// program's window moves on from its start-up page to the panel.
//
// Each option adds one of the program's own choices, to measure what that one costs; with none
// the window is the yardstick:
//   --persistent DIR  a named profile kept in DIR with its HTTP cache in memory (the program's)
//   --disk-cache      with --persistent: the HTTP cache on disk instead
//   --menu-bar        a menu bar above the view, as the program lays out its window
//   --tray            a tray icon with the program's menu
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kScheme[] = "bare";

class FileSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  FileSchemeHandler(QByteArray content, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), content_(std::move(content)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto* buffer = new QBuffer(job);
    buffer->setData(content_);
    buffer->open(QIODevice::ReadOnly);
    job->reply("text/html", buffer);
  }

 private:
  QByteArray content_;
};

int usage() {
  std::fprintf(stderr,
               "usage: bare_webengine [--persistent DIR [--disk-cache]] [--menu-bar] [--tray] "
               "URL|FILE [NEXT_URL DELAY_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QString persistent_dir;
  bool disk_cache = false;
  bool menu_bar = false;
  bool tray = false;
  QStringList positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--persistent" && i + 1 < argc) {
      persistent_dir = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--disk-cache") {
      disk_cache = true;
    } else if (arg == "--menu-bar") {
      menu_bar = true;
    } else if (arg == "--tray") {
      tray = true;
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional << QString::fromLocal8Bit(argv[i]);
    }
  }
  if (positional.size() != 1 && positional.size() != 3) return usage();

  const QString first = positional[0];
  const bool from_file = !first.contains(QLatin1String("://"));
  if (from_file) {
    // Known before the web engine starts, as the program does, or the page is not a secure origin.
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
  }

  QApplication app(argc, argv);

  QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
  if (!persistent_dir.isEmpty()) {
    profile = new QWebEngineProfile(QStringLiteral("webview"), &app);
    profile->setPersistentStoragePath(persistent_dir);
    profile->setHttpCacheType(disk_cache ? QWebEngineProfile::DiskHttpCache
                                         : QWebEngineProfile::MemoryHttpCache);
  }
  QUrl url(first);
  if (from_file) {
    QFile file(first);
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "bare_webengine: cannot read %s\n", qPrintable(first));
      return 1;
    }
    profile->installUrlSchemeHandler(kScheme, new FileSchemeHandler(file.readAll(), profile));
    url = QUrl(QString::fromLatin1(kScheme) + QLatin1String("://localhost/index.html"));
  }

  QWidget window;
  auto* view = new QWebEngineView(&window);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  if (profile != QWebEngineProfile::defaultProfile()) {
    view->setPage(new QWebEnginePage(profile, view));
  }
  window.setWindowTitle(QStringLiteral("bare"));
  window.resize(980, 720);

  // The program's own labels: text in another script makes the toolkit load other fonts.
  if (menu_bar) {
    auto* bar = new QMenuBar(&window);
    bar->addAction(QStringLiteral("打开面板"));
    layout->setMenuBar(bar);
    window.resize(980, 720 + bar->sizeHint().height());
  }
  QMenu menu;
  if (tray) {
    for (const char* text : {"打开面板", "开机自启", "关于 Brelnovax FRP"}) {
      menu.addAction(QString::fromUtf8(text));
    }
    menu.addSeparator();
    menu.addAction(QStringLiteral("退出"));
    QPixmap picture(32, 32);
    picture.fill(Qt::darkCyan);
    auto* icon = new QSystemTrayIcon(QIcon(picture), &app);
    icon->setToolTip(QStringLiteral("Brelnovax FRP — 正在启动…"));
    icon->setContextMenu(&menu);
    icon->show();
  }

  view->setUrl(url);
  window.show();
  if (positional.size() == 3) {
    const QUrl next(positional[1]);
    QTimer::singleShot(positional[2].toInt(), view, [view, next] { view->setUrl(next); });
  }
  return app.exec();
}
