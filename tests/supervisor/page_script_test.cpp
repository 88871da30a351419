// The page scripts run for real (in Node.js) against a minimal document: they must be valid,
// repeatable in one page, and show any text literally.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/headless/headless_app.h"
#include "supervisor/agent_process.h"
#include "supervisor/launch.h"
#include "supervisor/page.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/required_tool.h"

namespace bx {
namespace {

std::string run_node(const std::string& input) {
  test::TempDir dir;
  const auto in_path = dir.path() / "page-scripts.json";
  test::write_file(in_path, input);
  test::Command command;
  command.argv = {BX_NODE_EXECUTABLE, PAGE_SCRIPT_RUNNER};
  command.in = test::Stream::to_file(in_path);
  command.err = test::Stream::inherit();
  return test::run(command).output;
}

TEST(PageScripts, StageTextAndErrorPagesRunRepeatedlyAndShowTextLiterally) {
  if (::access(BX_NODE_EXECUTABLE, X_OK) != 0) {
    BX_SKIP_WITHOUT_TOOL("Node.js is not installed; the page scripts are not run");
  }
  auto app = headless::HeadlessApp::create();
  auto window = app->create_window("main");
  ApplicationHandle handle = app;

  const std::string nasty = "quote \" backslash \\ <b>tag</b> & tab\t\nnext line 中文 \x01 end";
  set_stage_text(handle, AGENT_STARTING_STAGE_TEXT);
  set_stage_text(handle, AGENT_STARTING_STAGE_TEXT);
  show_agent_error(handle, "first");
  set_stage_text(handle, AGENT_STARTING_STAGE_TEXT);  // finds no paragraph any more
  show_agent_error(handle, nasty);
  show_agent_error(handle, "");
  app->run_for(std::chrono::milliseconds(0));
  // Asked for before the page finished loading: held, then run in order.
  EXPECT_TRUE(window->executed_scripts().empty());
  window->finish_load();
  ASSERT_EQ(window->executed_scripts().size(), 6u);

  // Stage text alone first.
  auto stage_only = nlohmann::json::parse(
      run_node(nlohmann::json(std::vector<std::string>(window->executed_scripts().begin(),
                                                       window->executed_scripts().begin() + 2))
                   .dump()));
  EXPECT_TRUE(stage_only["errors"].empty()) << stage_only.dump();
  EXPECT_EQ(stage_only["stage"], "正在启动 Agent…");

  // Then everything: the last error page replaces the earlier ones.
  auto all = nlohmann::json::parse(run_node(nlohmann::json(window->executed_scripts()).dump()));
  EXPECT_TRUE(all["errors"].empty()) << all.dump();
  ASSERT_EQ(all["body"].size(), 1u);
  EXPECT_EQ(all["body"][0]["tag"], "div");
  EXPECT_EQ(all["body"][0]["css"],
            "padding:32px;font-family:system-ui;color:#dc2626;white-space:pre-wrap");
  EXPECT_EQ(all["body"][0]["text"], "Agent 启动失败：");

  // The nasty text, shown by itself.
  auto one = nlohmann::json::parse(
      run_node(nlohmann::json(std::vector<std::string>{window->executed_scripts()[4]}).dump()));
  EXPECT_EQ(one["body"][0]["text"], std::string("Agent 启动失败：") + nasty);
}

TEST(PageScripts, NothingHappensWithoutAMainWindow) {
  auto app = headless::HeadlessApp::create();
  ApplicationHandle handle = app;
  show_agent_error(handle, "lost");
  set_stage_text(handle, "lost");
  app->run_for(std::chrono::milliseconds(0));
  EXPECT_TRUE(app->calls().empty());
}

}  // namespace
}  // namespace bx
