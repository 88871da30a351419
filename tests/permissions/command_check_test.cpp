// The check of a page's command request against the compiled-in grants.
#include "context/command_check.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "context/page_permissions.h"

namespace bx {
namespace {

// Compiles a label pattern for a table; it uses EXPECT rather than ASSERT because gtest's fatal
// assertions only work in functions returning void, and it streams the text so a failure names the
// pattern that did not compile.
LabelPattern label(std::string_view text) {
  auto p = LabelPattern::compile(text);
  EXPECT_TRUE(p.ok()) << text;
  return std::move(p).value();
}

// The same for URL patterns, used for the address that a remote grant's origin must match.
UrlPattern url(std::string_view text) {
  auto p = UrlPattern::compile(text);
  EXPECT_TRUE(p.ok()) << text;
  return std::move(p).value();
}

// Each row pairs a pattern with a text and says whether the whole text must match: a literal part
// matches only the same bytes in the same case, and a star stands for any run of bytes, the empty
// run included, so "settings-*" takes "settings-" but not "settings".
TEST(WildcardPattern, MatchesWholeTexts) {
  struct Row {
    std::string_view pattern, text;
    bool matches;
  };
  // The rows with many stars over a long run of a's check that a text lacking the closing "b" is
  // refused while one ending in "b" is taken; the last three show that the stars in an address
  // pattern still leave the slash after the port and the scheme as literal bytes.
  const Row rows[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "", false},
      {"main", "xmain", false},
      {"*", "", true},
      {"*", "any label at all", true},
      {"**", "", true},
      {"settings-*", "settings-", true},
      {"settings-*", "settings-2", true},
      {"settings-*", "settings", false},
      {"*-panel", "left-panel", true},
      {"*-panel", "left-panel-2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "abcb", false},
      {"a*b*c", "acb", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:7400/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:7400", false},
      {"http://127.0.0.1:*/*", "https://127.0.0.1:7400/", false},
  };
  for (const Row& row : rows) {
    auto p = WildcardPattern::compile(row.pattern);
    // ASSERT ends this test on a compile failure, since the next line reads through p.
    ASSERT_TRUE(p.ok()) << row.pattern;
    EXPECT_EQ(p->matches(row.text), row.matches) << row.pattern << " ~ \"" << row.text << "\"";
  }
}

// Of all three pattern kinds only an empty text fails; a lone star compiles, and text() gives back
// the source it was compiled from.
TEST(WildcardPattern, OnlyTheEmptyPatternFailsToCompile) {
  EXPECT_FALSE(WildcardPattern::compile("").ok());
  EXPECT_FALSE(LabelPattern::compile("").ok());
  EXPECT_FALSE(UrlPattern::compile("").ok());
  EXPECT_TRUE(LabelPattern::compile("*").ok());
  EXPECT_EQ(LabelPattern::compile("main")->text(), "main");
}

// Built on the first call from the same catalogue the program uses, and shared by both command
// tests; the function-local static makes that build happen a single time.
const PageCommandPermissions& program_permissions() {
  static const PageCommandPermissions p =
      build_page_command_permissions(build_permission_catalogue());
  return p;
}

// Makes a grant with the given origin, window label patterns and web-view label patterns, and no
// scope; each label goes through label() and so must compile.
CommandGrant grant(GrantOrigin origin, std::vector<std::string_view> windows,
                   std::vector<std::string_view> webviews = {}) {
  CommandGrant g{std::move(origin), {}, {}, std::nullopt};
  for (auto w : windows) g.window_patterns.push_back(label(w));
  for (auto w : webviews) g.webview_patterns.push_back(label(w));
  return g;
}

// Shapes of grant that the program itself does not use: wildcards, web-view labels, remote
// content, denied entries, and an application that declared commands of its own.
const PageCommandPermissions& fixture_permissions() {
  // The lambda runs once to fill the static, so every row below reads one fixed set of grants.
  static const PageCommandPermissions p = [] {
    PageCommandPermissions f;
    f.allowed["plugin:wild|settings"] = {grant(LocalOrigin{}, {"settings-*"})};
    // No window pattern at all: only the web-view label can admit this key.
    f.allowed["plugin:wild|panel"] = {grant(LocalOrigin{}, {}, {"panel-*"})};
    f.allowed["plugin:remote|read"] = {
        grant(RemoteOrigin{url("http://127.0.0.1:*/*")}, {"main"}),
    };
    // Two grants for one key, each with its own origin and window; a request that meets either one
    // is admitted.
    f.allowed["plugin:mixed|read"] = {
        grant(RemoteOrigin{url("https://panel.example/*")}, {"main"}),
        grant(LocalOrigin{}, {"other"}),
    };
    // The same grant both allowed and denied, which the table expects to be refused with "is
    // denied".
    f.allowed["plugin:both|x"] = {grant(LocalOrigin{}, {"main"})};
    f.denied["plugin:both|x"] = {grant(LocalOrigin{}, {"main"})};
    // Any window is allowed but "guest" is denied, so the deny refuses only requests whose window
    // it names.
    f.allowed["plugin:both|y"] = {grant(LocalOrigin{}, {"*"})};
    f.denied["plugin:both|y"] = {grant(LocalOrigin{}, {"guest"})};
    // A deny with no allowance beside it; the table expects "is not allowed", not "is denied".
    f.denied["plugin:none|z"] = {grant(LocalOrigin{}, {"guest"})};
    // A key without the plug-in prefix; with app_permissions_declared set, such keys are looked up
    // in allowed like any other, as the "greet" and "wave" rows show.
    f.allowed["greet"] = {grant(LocalOrigin{}, {"main"})};
    f.app_permissions_declared = true;
    return f;
  }();
  return p;
}

const ContentOrigin kLocal = LocalContent{};
// Remote content at an address that the remote grant's pattern matches, as the panel's page is
// after the navigation.
const ContentOrigin kPanel = RemoteContent{"http://127.0.0.1:7400/"};

// Each row names which permissions to check against, the request's key, window label, web-view
// label and content origin, and the verdict; a refusal must contain the row's reason text as well
// as the key itself.
TEST(CommandCheck, AdmitsOnlyWhatAGrantNames) {
  enum class Perms { kProgram, kFixture };
  struct Row {
    std::string_view name;
    Perms perms;
    std::string_view key, window, webview;
    ContentOrigin origin;
    bool admitted;
    std::string_view reason;  // a part of the refusal's text
  };
  // Rows group by the refusal they expect: a key missing from allowed gives "is not allowed", a
  // listed key with no grant matching the window, web view and origin gives "for window", a
  // matching deny gives "is denied", and keys outside the plug-in form checked against the
  // program's permissions give the texts about plug-in and application commands.
  const Row rows[] = {
      // The start-up page in the window "main".
      {"listed query", Perms::kProgram, "plugin:window|title", "main", "main", kLocal, true, ""},
      {"listed process exit", Perms::kProgram, "plugin:process|exit", "main", "main", kLocal, true,
       ""},
      {"unlisted window command", Perms::kProgram, "plugin:window|set_title", "main", "main",
       kLocal, false, "is not allowed"},
      {"unlisted webview command", Perms::kProgram, "plugin:webview|create_webview", "main", "main",
       kLocal, false, "is not allowed"},
      {"the dialog's ask is not a command", Perms::kProgram, "plugin:dialog|ask", "main", "main",
       kLocal, false, "is not allowed"},
      {"web view label does not count", Perms::kProgram, "plugin:window|title", "main", "other",
       kLocal, true, ""},
      // After the navigation to the agent's panel.
      {"panel asks for a query", Perms::kProgram, "plugin:window|title", "main", "main", kPanel,
       false, "for window"},
      {"panel asks for exit", Perms::kProgram, "plugin:process|exit", "main", "main", kPanel, false,
       "for window"},
      // Keys compare byte for byte.
      {"upper-case plug-in", Perms::kProgram, "plugin:Window|title", "main", "main", kLocal, false,
       "is not allowed"},
      {"upper-case command", Perms::kProgram, "plugin:window|Title", "main", "main", kLocal, false,
       "is not allowed"},
      {"trailing blank", Perms::kProgram, "plugin:window|title ", "main", "main", kLocal, false,
       "is not allowed"},
      {"blank after bar", Perms::kProgram, "plugin:window| title", "main", "main", kLocal, false,
       "is not allowed"},
      {"leading blank", Perms::kProgram, " plugin:window|title", "main", "main", kLocal, false,
       "not a plug-in command"},
      {"upper-case prefix", Perms::kProgram, "PLUGIN:window|title", "main", "main", kLocal, false,
       "not a plug-in command"},
      {"hyphen for underscore", Perms::kProgram, "plugin:window|scale-factor", "main", "main",
       kLocal, false, "is not allowed"},
      {"core prefix kept", Perms::kProgram, "plugin:core:window|title", "main", "main", kLocal,
       false, "is not allowed"},
      {"single-instance plug-in", Perms::kProgram, "plugin:single-instance|request", "main", "main",
       kLocal, false, "is not allowed"},
      {"empty key", Perms::kProgram, "", "main", "main", kLocal, false, "not a plug-in command"},
      // The shell serves no command of its own.
      {"application command", Perms::kProgram, "greet", "main", "main", kLocal, false,
       "application serves no command"},
      {"application command from panel", Perms::kProgram, "greet", "main", "main", kPanel, false,
       "application serves no command"},
      // Window labels decide, not web-view labels.
      {"web view main in another window", Perms::kProgram, "plugin:window|title", "other", "main",
       kLocal, false, "for window"},
      {"window label differs in case", Perms::kProgram, "plugin:window|title", "Main", "main",
       kLocal, false, "for window"},
      // Hand-made grants.
      {"window wildcard", Perms::kFixture, "plugin:wild|settings", "settings-2", "x", kLocal, true,
       ""},
      {"window wildcard needs its prefix", Perms::kFixture, "plugin:wild|settings", "setting",
       "settings-2", kLocal, false, "for window"},
      {"web-view pattern", Perms::kFixture, "plugin:wild|panel", "main", "panel-left", kLocal, true,
       ""},
      {"web-view pattern misses", Perms::kFixture, "plugin:wild|panel", "panel-left", "main",
       kLocal, false, "for window"},
      {"remote grant, matching address", Perms::kFixture, "plugin:remote|read", "main", "main",
       kPanel, true, ""},
      {"remote grant, other address", Perms::kFixture, "plugin:remote|read", "main", "main",
       RemoteContent{"http://10.0.0.1:7400/"}, false, "for window"},
      {"remote grant, local content", Perms::kFixture, "plugin:remote|read", "main", "main", kLocal,
       false, "for window"},
      {"remote grant, right address, wrong window", Perms::kFixture, "plugin:remote|read", "other",
       "main", kPanel, false, "for window"},
      {"second grant counts", Perms::kFixture, "plugin:mixed|read", "other", "x", kLocal, true, ""},
      {"first grant counts", Perms::kFixture, "plugin:mixed|read", "main", "x",
       RemoteContent{"https://panel.example/a"}, true, ""},
      {"neither grant counts", Perms::kFixture, "plugin:mixed|read", "main", "x", kLocal, false,
       "for window"},
      {"denied beats allowed", Perms::kFixture, "plugin:both|x", "main", "main", kLocal, false,
       "is denied"},
      {"deny for another window", Perms::kFixture, "plugin:both|y", "main", "main", kLocal, true,
       ""},
      {"deny for this window", Perms::kFixture, "plugin:both|y", "guest", "main", kLocal, false,
       "is denied"},
      {"deny alone admits nothing", Perms::kFixture, "plugin:none|z", "main", "main", kLocal, false,
       "is not allowed"},
      {"declared application command", Perms::kFixture, "greet", "main", "main", kLocal, true, ""},
      {"undeclared application command", Perms::kFixture, "wave", "main", "main", kLocal, false,
       "is not allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both sets are built once and reached through const references, so no row can change what a
    // later row sees.
    const PageCommandPermissions& perms =
        row.perms == Perms::kProgram ? program_permissions() : fixture_permissions();
    // The request is built in field order: key, window label, web-view label, origin.
    CommandVerdict v = check_command(perms, {row.key, row.window, row.webview, row.origin});
    EXPECT_EQ(v.admitted, row.admitted) << v.reason;
    if (row.admitted) {
      EXPECT_EQ(v.reason, "");
    } else {
      // For the empty-key row the second check always passes, since finding an empty string in any
      // string gives position 0 rather than npos.
      EXPECT_NE(v.reason.find(row.reason), std::string::npos) << v.reason;
      EXPECT_NE(v.reason.find(std::string(row.key)), std::string::npos) << v.reason;
    }
  }
}

// Every key the page holds passes from its own window and is refused to the agent's panel.
TEST(CommandCheck, EveryListedKeyIsLocalToMain) {
  // Walks every key the program grants and asks three things of each: admitted from window "main"
  // with local content, refused to remote content in that same window, and refused from another
  // window with local content.
  for (const auto& [key, grants] : program_permissions().allowed) {
    EXPECT_TRUE(check_command(program_permissions(), {key, "main", "main", kLocal}).admitted)
        << key;
    EXPECT_FALSE(check_command(program_permissions(), {key, "main", "main", kPanel}).admitted)
        << key;
    EXPECT_FALSE(check_command(program_permissions(), {key, "about", "main", kLocal}).admitted)
        << key;
  }
}

}  // namespace
}  // namespace bx
