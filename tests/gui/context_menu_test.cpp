// The context menu of the program's web view, right-clicked in this process on a private X
// display and read from the toolkit's own menu: it offers what works in the window (back, forward,
// reload, editing, copying a link's address or an image) and nothing that does nothing there
// (saving, downloading, the page's source, another window).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QMetaEnum>
#include <QPointer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/web_window.h"
#include "tests/gui/web_engine_environment.h"
#include "tests/support/files.h"

namespace bx::qt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guitest::spin_until;
using guitest::WebEngineEnvironment;

// A picture of one pixel, for the image's menu.
constexpr char kPixel[] =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";
constexpr char kLinkAddress[] = "http://127.0.0.1:9/elsewhere";

std::string test_page() {
  return std::string("<body style='margin:0;height:100vh'>") + "<a id=link href='" + kLinkAddress +
         "' style='position:absolute;left:10px;top:10px'>a link</a>" +
         "<input id=field value='some text' style='position:absolute;left:10px;top:60px'>" +
         "<img id=picture width=40 height=40 style='position:absolute;left:10px;top:110px' src='" +
         kPixel + "'>" +
         "<span id=words style='position:absolute;left:10px;top:180px'>words to copy</span>" +
         "<div id=empty style='position:absolute;left:300px;top:300px;width:50px;height:50px'>" +
         "</div></body>";
}

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebEngineEnvironment);

class WebViewMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(WebEngineEnvironment::scratch_profile(), nullptr);
    widget_ = std::make_unique<WebWindowWidget>(nullptr, "main");
    page_ = new QWebEnginePage(WebEngineEnvironment::scratch_profile(), widget_->view());
    widget_->view()->setPage(page_);
    widget_->resize(600, 400);
    widget_->show();
    auto loaded = std::make_shared<bool>(false);
    QObject::connect(page_, &QWebEnginePage::loadFinished, [loaded](bool ok) { *loaded = ok; });
    page_->setHtml(QString::fromStdString(test_page()), QUrl("http://127.0.0.1:9/"));
    ASSERT_TRUE(spin_until([&] { return *loaded; })) << "the test page did not load";
  }

  void TearDown() override {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    widget_.reset();
  }

  std::optional<QVariant> run_script(const std::string& script) {
    auto result = std::make_shared<std::optional<QVariant>>();
    page_->runJavaScript(QString::fromStdString(script),
                         [result](const QVariant& v) { *result = v; });
    if (!spin_until([&] { return result->has_value(); })) return std::nullopt;
    return *result;
  }

  // The middle of the element, in the view's coordinates.
  std::optional<QPoint> centre_of(const std::string& id) {
    auto box = run_script("(() => { const r = document.getElementById('" + id +
                          "').getBoundingClientRect(); return [r.left + r.width / 2, "
                          "r.top + r.height / 2]; })()");
    if (!box) return std::nullopt;
    QVariantList xy = box->toList();
    if (xy.size() != 2) return std::nullopt;
    return QPoint(int(xy[0].toDouble()), int(xy[1].toDouble()));
  }

  // Right-clicks there and waits for the menu. The first click may come before the page takes
  // input: it is repeated until a menu comes up.
  QMenu* open_menu_at(QPoint at) {
    QMenu* menu = nullptr;
    spin_until([&] {
      QTest::mouseClick(widget_->view()->focusProxy(), Qt::RightButton, {}, at);
      return spin_until(
          [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }, 2s);
    });
    return menu;
  }

  // The menu's entries by the engine's names of their actions; "-" for a separator.
  std::vector<std::string> entries(const QMenu& menu) const {
    QMetaEnum names = QMetaEnum::fromType<QWebEnginePage::WebAction>();
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        out.push_back("-");
        continue;
      }
      std::string name = "not the page's: " + action->text().toStdString();
      for (int i = 0; i < QWebEnginePage::WebActionCount; ++i) {
        if (page_->action(QWebEnginePage::WebAction(i)) == action) name = names.valueToKey(i);
      }
      out.push_back(name);
    }
    return out;
  }

  std::unique_ptr<WebWindowWidget> widget_;
  QWebEnginePage* page_ = nullptr;
};

struct MenuCase {
  const char* name;
  const char* element;
  const char* before;  // a script run before the click, or nothing
  std::vector<std::string> entries;
};

const MenuCase kMenus[] = {
    {"ThePageItself", "empty", nullptr, {"Back", "Forward", "Reload"}},
    {"ALink", "link", nullptr, {"Back", "Forward", "Reload", "-", "CopyLinkToClipboard"}},
    {"AnImage", "picture", nullptr, {"Back", "Forward", "Reload", "-", "CopyImageToClipboard"}},
    {"ATextField",
     "field",
     nullptr,
     {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "PasteAndMatchStyle", "SelectAll"}},
    {"SelectedText",
     "words",
     "getSelection().selectAllChildren(document.getElementById('words'))",
     {"Copy"}},
};

void PrintTo(const MenuCase& c, std::ostream* out) { *out << c.name; }

class ContextMenu : public WebViewMenu, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(ContextMenu, OffersOnlyWhatWorksInTheWindow) {
  const MenuCase& c = GetParam();
  if (c.before != nullptr) {
    ASSERT_TRUE(run_script(c.before));
  }
  auto at = centre_of(c.element);
  ASSERT_TRUE(at.has_value());
  QPointer<QMenu> menu = open_menu_at(*at);
  ASSERT_TRUE(menu) << "no context menu came up";
  EXPECT_EQ(entries(*menu), c.entries);
  menu->close();
  // Gone with its window, not merely hidden.
  EXPECT_TRUE(spin_until([&] { return menu.isNull(); })) << "the menu was kept after it closed";
}

INSTANTIATE_TEST_SUITE_P(, ContextMenu, ::testing::ValuesIn(kMenus),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The two copying entries kept for links and images do their work here.
TEST_F(WebViewMenu, CopyingALinksAddressOrAnImageFillsTheClipboard) {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  auto link = centre_of("link");
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(open_menu_at(*link)) << "no context menu came up";
  page_->action(QWebEnginePage::CopyLinkToClipboard)->trigger();
  EXPECT_TRUE(spin_until([&] { return clipboard->text() == kLinkAddress; }))
      << "the clipboard holds \"" << clipboard->text().toStdString() << "\"";
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();

  clipboard->clear();
  auto picture = centre_of("picture");
  ASSERT_TRUE(picture.has_value());
  ASSERT_TRUE(open_menu_at(*picture)) << "no context menu came up";
  page_->action(QWebEnginePage::CopyImageToClipboard)->trigger();
  EXPECT_TRUE(spin_until([&] { return clipboard->image().size() == QSize(1, 1); }))
      << "the clipboard holds no picture of the image's size";
}

}  // namespace
}  // namespace bx::qt
