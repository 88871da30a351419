// The line protocol's pure rules: status JSON, tooltips, the address search and page texts.
#include <gtest/gtest.h>

#include <string>

#include "supervisor/output.h"
#include "supervisor/page.h"
#include "supervisor/status.h"

namespace bx {
namespace {

using std::nullopt;

// Drives four pure functions of the line protocol from tables: parse_agent_status, tray_tooltip,
// extract_panel_url and js_string_literal. Each test builds a vector of inputs with their expected
// results and checks them in a loop, so a new case is just one more row. StatusCase pairs a raw
// status line with the record it should give, where nullopt means the text must be rejected as not
// being one JSON value.
struct StatusCase {
  std::string json;
  std::optional<AgentStatus> expected;  // none: not one JSON value
};

TEST(ParseAgentStatus, FollowsTheFieldRules) {
  // 2^64-1, the largest uint64_t; the row with one more digit step (…616) expects the count left
  // unset.
  const uint64_t max = 18446744073709551615ull;
  // Any single JSON value parses; a non-object top level or a field of the wrong kind only leaves
  // that field unset, and only malformed text gives nullopt.
  std::vector<StatusCase> cases = {
      {"{}", AgentStatus{}},
      {"[]", AgentStatus{}},
      {"7", AgentStatus{}},
      {"null", AgentStatus{}},
      {"\"text\"", AgentStatus{}},
      {" \t\r\n{\"registered\":true} \n", AgentStatus{nullopt, true, false, nullopt}},
      {R"({"agentVersion":"1.0","registered":true,"frpcRunning":true,"tunnelCount":2})",
       AgentStatus{"1.0", true, true, 2}},
      {R"({"agentVersion":1,"registered":"true","frpcRunning":1})", AgentStatus{}},
      {R"({"tunnelCount":3.0})", AgentStatus{}},
      {R"({"tunnelCount":3e0})", AgentStatus{}},
      {R"({"tunnelCount":-1})", AgentStatus{}},
      {R"({"tunnelCount":-0})", AgentStatus{}},
      {R"({"tunnelCount":"3"})", AgentStatus{}},
      {R"({"tunnelCount":0})", AgentStatus{nullopt, false, false, 0}},
      {R"({"tunnelCount":18446744073709551615})", AgentStatus{nullopt, false, false, max}},
      {R"({"tunnelCount":18446744073709551616})", AgentStatus{}},
      // The last of duplicate keys counts, whatever its kind.
      {R"({"registered":true,"registered":false})", AgentStatus{}},
      {R"({"registered":false,"registered":true})", AgentStatus{nullopt, true, false, nullopt}},
      {R"({"tunnelCount":4,"tunnelCount":"x"})", AgentStatus{}},
      {R"({"agentVersion":"a","agentVersion":{"v":"b"}})", AgentStatus{}},
      // Keys of nested objects are not the record's.
      {R"({"x":{"registered":true,"agentVersion":"n"}})", AgentStatus{}},
      {R"({"x":[{"registered":true}],"frpcRunning":true})",
       AgentStatus{nullopt, false, true, nullopt}},
      {R"({"agentVersion":"\u6b63\n"})", AgentStatus{"正\n", false, false, nullopt}},
      // Not one JSON value.
      {"", nullopt},
      {" ", nullopt},
      {"{} x", nullopt},
      {"{}{}", nullopt},
      {"{\"a\":1,}", nullopt},
      {"{'a':1}", nullopt},
      {"{\"a\":01}", nullopt},
      {"{\"a\":NaN}", nullopt},
      {"/*c*/{}", nullopt},
      {"\xEF\xBB\xBF{}", nullopt},
      {"{\"a\":\"\x01\"}", nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing input in the report, since every row shares one EXPECT.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parse_agent_status(c.json), c.expected);
  }
}

TEST(ParseAgentStatus, SurvivesHugeAndDeeplyNestedLines) {
  // 100,000 nested empty arrays inside an unrelated field must not stop the top-level "registered"
  // from being read.
  std::string deep =
      "{\"registered\":true,\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_agent_status(deep), (AgentStatus{nullopt, true, false, nullopt}));
  // 100,000 opening braces that never close are not one JSON value.
  std::string unclosed(100000, '{');
  EXPECT_EQ(parse_agent_status(unclosed), nullopt);
  // 8 << 20 is 8,388,608 characters, so a string this long must still come back whole, with the
  // field after it read.
  std::string big = "{\"agentVersion\":\"" + std::string(8 << 20, 'v') + "\",\"frpcRunning\":true}";
  auto s = parse_agent_status(big);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->agent_version->size(), 8u << 20);
  EXPECT_TRUE(s->frpc_running);
}

// Not registered gives 未登录 whatever else is set; a missing tunnelCount shows as 0.
TEST(TrayTooltip, ShowsLoginFrpcAndTunnels) {
  EXPECT_EQ(tray_tooltip(AgentStatus{}), "Brelnovax FRP — 未登录");
  EXPECT_EQ(tray_tooltip(AgentStatus{"1", false, true, 9}), "Brelnovax FRP — 未登录");
  EXPECT_EQ(tray_tooltip(AgentStatus{nullopt, true, true, 12}),
            "Brelnovax FRP — 已登录，frpc 运行中（隧道 12）");
  EXPECT_EQ(tray_tooltip(AgentStatus{nullopt, true, false, nullopt}),
            "Brelnovax FRP — 已登录，frpc 已停止（隧道 0）");
}

TEST(ExtractPanelUrl, TakesTheTextFromTheFirstAddressToTheEndTrimmed) {
  struct Case {
    std::string line;
    std::optional<std::string> candidate;
  };
  std::vector<Case> cases = {
      {"no address here", nullopt},
      {"HTTP://upper.case/", nullopt},
      {"panel: http://127.0.0.1:7000/ ", "http://127.0.0.1:7000/"},
      {"http://a/ with text after", "http://a/ with text after"},
      {"https://first/ then http://second/", "http://second/"},
      {"only https://secure/\t", "https://secure/"},
      {"http://", "http://"},
      {"x http://a/\u3000\u00a0\u2029\u0085", "http://a/"},
      {"x http://a/\u200b", "http://a/\u200b"},  // zero-width space is no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = extract_panel_url(c.line);
    // The result is turned into a std::string so it can be compared with the expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : nullopt, c.candidate);
  }
}

TEST(JsStringLiteral, UsesJsonStringForm) {
  struct Case {
    std::string text;
    std::string literal;
  };
  // Quote, backslash and controls below 0x20 are escaped, while slash, 0x7F, markup and
  // U+2028/2029 stay raw; invalid UTF-8 gives an empty literal.
  std::vector<Case> cases = {
      {"", "\"\""},
      {"正在启动 Agent…", "\"正在启动 Agent…\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&</script>", "\"<script>&</script>\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      {"bad \xff", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

}  // namespace
}  // namespace bx
