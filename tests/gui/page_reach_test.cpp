// What a page shown in the window (the panel, or one it links to) can make of the window.
//
// The page through which the program takes its window on to the control panel serves the
// program's own navigations only. A page that asks for it with an address of its own choosing gets
// neither a script run in the program's page nor a load of that address, whether the page loads it
// itself or a load without a page behind it (a reload, a step through the history) asks for it.
//
// A page that asks for a new window, by a script or by a link, gets none shown: the window has no
// way to show one.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/gui/devtools.h"
#include "tests/gui/harness.h"

namespace bx::guitest {
namespace {

// The address as the navigation page's address carried it before it took a token instead.
std::string navigation_address_of(const std::string& target) {
  static const char kDigits[] = "0123456789abcdef";
  std::string address = "brelnovax-navigation:";
  for (unsigned char c : target) {
    address += kDigits[c >> 4];
    address += kDigits[c & 0xf];
  }
  return address;
}

// What a page asks the navigation page to go on to; each one that ran would end on the panel's
// server at the path ran-<name>.
struct Target {
  const char* name;
  std::string (*make)(const std::string& panel, const fs::path& folder);
};

const Target kTargets[] = {
    {"script",
     [](const std::string& panel, const fs::path&) {
       return "javascript:location.replace('" + panel + "ran-script')";
     }},
    {"data",
     [](const std::string& panel, const fs::path&) {
       return "data:text/html,<script>location.replace('" + panel + "ran-data')</script>";
     }},
    {"file",
     [](const std::string& panel, const fs::path& folder) {
       write_file(folder / "page.html",
                  "<script>location.replace('" + panel + "ran-file')</script>");
       return "file://" + (folder / "page.html").string();
     }},
    {"address", [](const std::string& panel, const fs::path&) { return panel + "ran-address"; }},
};

enum class Asker { kThePage, kALoadWithoutAPage };

std::string name_of(Asker asker) {
  return asker == Asker::kThePage ? "AskedForByThePage" : "AskedForByALoadWithoutAPage";
}

void PrintTo(Asker asker, std::ostream* out) { *out << name_of(asker); }

class NavigationPage : public GuiTest, public ::testing::WithParamInterface<Asker> {
 protected:
  // The address of the document the window shows once it has loaded; nothing meanwhile.
  std::optional<std::string> loaded_document() const {
    auto url = evaluate_text("document.readyState === 'complete' ? location.href : ''");
    if (!url || url->empty()) return std::nullopt;
    return url;
  }

  // Loads address as the program or the user would, with no page as the initiator.
  bool load_without_a_page(const std::string& address) const {
    return devtools_call(devtools_port_, "Page.navigate", {{"url", address}}).has_value();
  }
};

TEST_P(NavigationPage, RefusesWhatThePanelAsksFor) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(
      std::string("record\n") + kPanelScript + "wait_stdin\n", &launched, &window));
  std::string panel;
  for (const auto& line : split_lines(output(*launched))) {
    if (line.rfind("[agent] panel: ", 0) == 0) panel = line.substr(15);
  }
  ASSERT_FALSE(panel.empty()) << output(*launched);
  ASSERT_TRUE(wait_until([&] { return loaded_document() == panel; }));

  for (const Target& target : kTargets) {
    SCOPED_TRACE(target.name);
    if (loaded_document() != panel) {
      ASSERT_TRUE(load_without_a_page(panel));
      ASSERT_TRUE(wait_until([&] { return loaded_document() == panel; }));
    }
    const std::string address = navigation_address_of(target.make(panel, root_));
    // The panel's document carries a mark, so that a document that replaced it shows (a look
    // that fails, as while a navigation is under way, tells nothing).
    ASSERT_TRUE(devtools_evaluate(devtools_port_, "window.markOfThePanel = 1"));
    auto replaced = [&] {
      return devtools_evaluate(devtools_port_, "window.markOfThePanel === 1") ==
             nlohmann::json(false);
    };
    if (GetParam() == Asker::kThePage) {
      ASSERT_TRUE(devtools_evaluate(
          devtools_port_, "location.href = " + nlohmann::json(address).dump() + ", true"));
      // A page cannot load the program's local pages at all: the panel stays as it was. What
      // ran would have replaced it within moments.
      EXPECT_FALSE(wait_until(replaced, 3s))
          << "the panel was replaced by " << loaded_document().value_or("(nothing yet)");
    } else {
      ASSERT_TRUE(load_without_a_page(address));
      // The request is refused: the engine shows its error page for the address.
      std::optional<std::string> landed;
      ASSERT_TRUE(wait_until([&] { return replaced() && (landed = loaded_document()); }))
          << "the panel stayed";
      EXPECT_EQ(landed, std::string("chrome-error://chromewebdata/"));
      EXPECT_EQ(page_url(), address);
    }
  }
  EXPECT_TRUE(running(*launched));
}

INSTANTIATE_TEST_SUITE_P(, NavigationPage,
                         ::testing::Values(Asker::kThePage, Asker::kALoadWithoutAPage),
                         [](const auto& instance) { return name_of(instance.param); });

// The debugging targets of the engine that are pages: a window opened for a page would be one.
std::optional<size_t> pages_open(int port) {
  auto targets = devtools_call(port, "Target.getTargets", nlohmann::json::object());
  if (!targets || !targets->contains("targetInfos")) return std::nullopt;
  size_t pages = 0;
  for (const auto& target : (*targets)["targetInfos"]) pages += target.value("type", "") == "page";
  return pages;
}

TEST_F(GuiTest, AScriptOrALinkThatAsksForANewWindowOpensNothing) {
  Launch* launched = nullptr;
  XWindow window = 0;
  ASSERT_NO_FATAL_FAILURE(launch_showing_panel(
      std::string("record\n") + kPanelScript + "wait_stdin\n", &launched, &window));
  std::string panel;
  ASSERT_TRUE(wait_until([&] {
    auto url = evaluate_text("document.readyState === 'complete' ? location.href : ''");
    if (url) panel = *url;
    return !panel.empty();
  }));
  ASSERT_EQ(pages_open(devtools_port_), 1u);

  // The engine hands the script a window that it closes at once.
  ASSERT_TRUE(devtools_evaluate(devtools_port_,
                                "window.opened = window.open(location.href + 'by-script'), true"));
  EXPECT_TRUE(wait_until([&] {
    return devtools_evaluate(devtools_port_, "window.opened === null || window.opened.closed") ==
           nlohmann::json(true);
  })) << "the script's window stayed open";
  EXPECT_EQ(pages_open(devtools_port_), 1u);

  // A link over the whole page that asks for a new window, clicked with the mouse.
  ASSERT_TRUE(devtools_evaluate(devtools_port_, R"((() => {
    const link = document.createElement('a');
    link.href = location.href + 'by-link';
    link.target = '_blank';
    link.style = 'position: fixed; inset: 0; display: block';
    link.onclick = () => { window.linkClicked = true; };
    document.body.append(link);
    return true;
  })())"));
  ASSERT_NO_FATAL_FAILURE(click_window(window, 1));
  ASSERT_TRUE(wait_until([&] {
    return devtools_evaluate(devtools_port_, "window.linkClicked === true") == nlohmann::json(true);
  })) << "the click did not reach the link";
  // Whatever the click opened would show among the engine's pages within moments.
  EXPECT_FALSE(wait_until([&] { return pages_open(devtools_port_).value_or(1) != 1; }, 3s))
      << pages_open(devtools_port_).value_or(0) << " pages are open";
  EXPECT_EQ(evaluate_text("location.href"), panel);
  EXPECT_TRUE(running(*launched));
}

}  // namespace
}  // namespace bx::guitest
