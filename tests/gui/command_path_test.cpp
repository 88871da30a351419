// No page of the program has a way to call into it. The command grants and their check are kept
// but consulted by nothing, so any path from a page into the program, a web channel among them,
// would let a page past a check that never runs.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/gui/devtools.h"
#include "tests/gui/harness.h"

namespace bx::guitest {
namespace {

// Evaluated in a page: the objects through which embedding hosts let pages send them messages,
// and the page's own globals that a blank document of the same engine does not have, which is
// where an object the host adds to the page would show up. The blank document is a frame the
// script makes and removes again.
constexpr char kWaysIn[] = R"((() => {
  const frame = document.createElement('iframe');
  document.documentElement.appendChild(frame);
  const blank = new Set(Object.getOwnPropertyNames(frame.contentWindow));
  frame.remove();
  return {
    qt: typeof qt,
    windowQt: typeof window.qt,
    webChannelTransport: typeof window.qt?.webChannelTransport,
    QWebChannel: typeof QWebChannel,
    chromeWebview: typeof window.chrome?.webview,
    externalInvoke: typeof window.external?.invoke,
    added: Object.getOwnPropertyNames(window).filter((name) => !blank.has(name)),
  };
})())";

nlohmann::json no_way_in(const nlohmann::json& added = nlohmann::json::array()) {
  return {{"qt", "undefined"},
          {"windowQt", "undefined"},
          {"webChannelTransport", "undefined"},
          {"QWebChannel", "undefined"},
          {"chromeWebview", "undefined"},
          {"externalInvoke", "undefined"},
          {"added", added}};
}

TEST_F(GuiTest, NeitherTheStartUpPageNorThePanelHasAWayToCallIntoTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(close_agent_gate());
  launch();
  // Asked of the document itself: the engine may name the next address while the last document
  // still answers.
  auto loaded = [&](auto&& url_fits) {
    return wait_until([&] {
      auto url = evaluate_text("document.readyState === 'complete' ? location.href : ''");
      return url && url_fits(*url);
    });
  };
  auto ways_in = [&] {
    std::optional<nlohmann::json> found;
    wait_until([&] { return (found = devtools_evaluate(devtools_port_, kWaysIn)).has_value(); });
    return found.value_or(nullptr);
  };

  ASSERT_TRUE(loaded([](const std::string& url) {
    return url == "brelnovax://localhost/index.html";
  })) << "the start-up page did not load";
  EXPECT_EQ(ways_in(), no_way_in()) << "in the start-up page";
  // A global that the page did not have before shows up: the comparison sees what is added.
  ASSERT_TRUE(devtools_evaluate(devtools_port_, "globalThis.addedByTheTest = {}; true"));
  EXPECT_EQ(ways_in(), no_way_in({"addedByTheTest"}));

  ASSERT_NO_FATAL_FAILURE(open_agent_gate(std::string("record\n") + kPanelScript + "wait_stdin\n"));
  ASSERT_TRUE(loaded([](const std::string& url) { return url.rfind("http://127.0.0.1:", 0) == 0; }))
      << "the panel did not load";
  EXPECT_EQ(ways_in(), no_way_in()) << "in the panel";
}

}  // namespace
}  // namespace bx::guitest
