// Strict reading of semantic versions: what is accepted, what each part becomes, and what is
// refused.
#include "context/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bx {
namespace {

using namespace std::string_view_literals;

// Pairs an input text with the parts parsing must yield: pre_release holds the dot-separated
// identifiers, and build holds the text after "+" unsplit.
struct ValidCase {
  std::string_view text;
  SemanticVersion expected;
};

TEST(ParseSemver, AcceptsValidVersionsAndSplitsTheirParts) {
  const std::vector<ValidCase> cases = {
      {"0.5.5", {0, 5, 5, {}, ""}},
      {"0.0.0", {0, 0, 0, {}, ""}},
      {"1.2.3-alpha.1+build.5", {1, 2, 3, {"alpha", "1"}, "build.5"}},
      {"1.2.3-0", {1, 2, 3, {"0"}, ""}},
      // A leading zero is allowed where the identifier is not purely numeric.
      {"1.2.3-0a.00-x", {1, 2, 3, {"0a", "00-x"}, ""}},
      {"1.2.3--", {1, 2, 3, {"-"}, ""}},
      {"1.2.3-a-b.c--d", {1, 2, 3, {"a-b", "c--d"}, ""}},
      // Build metadata may carry leading zeros.
      {"1.2.3+001.0x", {1, 2, 3, {}, "001.0x"}},
      {"1.2.3+-.a-", {1, 2, 3, {}, "-.a-"}},
      // A "-" after the "+" belongs to the build metadata, not to a pre-release.
      {"1.2.3+a-b", {1, 2, 3, {}, "a-b"}},
      {"10.20.30-rc.1+exp.sha.5114f85", {10, 20, 30, {"rc", "1"}, "exp.sha.5114f85"}},
      {"18446744073709551615.18446744073709551615.18446744073709551615",
       {18446744073709551615ull, 18446744073709551615ull, 18446744073709551615ull, {}, ""}},
  };
  // Each case runs on its own, and SCOPED_TRACE tags any failure with the text being parsed.
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto v = parse_semver(c.text);
    // A failed parse ends the whole test, because the checks that follow dereference the result.
    ASSERT_TRUE(v.ok()) << v.error().text;
    EXPECT_EQ(v->major, c.expected.major);
    EXPECT_EQ(v->minor, c.expected.minor);
    EXPECT_EQ(v->patch, c.expected.patch);
    EXPECT_EQ(v->pre_release, c.expected.pre_release);
    EXPECT_EQ(v->build, c.expected.build);
    // The round trip requires the parser to keep every part as written, so "1.2.3-0a.00-x" must
    // print back with "00-x" intact and "1.2.3+001.0x" must print back with its zeros.
    EXPECT_EQ(to_string(*v), c.text);
  }
}

// error_contains is a phrase that must appear somewhere in the error text, not the whole message.
struct InvalidCase {
  std::string_view text;
  std::string_view error_contains;
};

TEST(ParseSemver, RefusesMalformedVersionsAndNamesTheFault) {
  // The "\0"sv case keeps the NUL byte, so the input is six characters long. Without sv, the
  // string_view would stop at the NUL and read as "1.2.3", which is valid.
  const std::vector<InvalidCase> cases = {
      {"", "empty"},
      {"1", "three"},
      {"1.2", "three"},
      {"1.2.3.4", "three"},
      {"1..3", "empty minor"},
      {".2.3", "empty major"},
      {"1.2.", "empty patch"},
      {"01.2.3", "leading zero"},
      {"1.02.3", "leading zero"},
      {"1.2.03", "leading zero"},
      {"1.2.3-", "empty pre-release"},
      {"1.2.3-01", "leading zero"},
      {"1.2.3-a.00", "leading zero"},
      {"1.2.3-a..b", "empty pre-release"},
      {"1.2.3-a.", "empty pre-release"},
      {"1.2.3-.a", "empty pre-release"},
      {"1.2.3-+b", "empty pre-release"},
      {"1.2.3-a_b", "invalid character"},
      {"1.2.3-é", "invalid character"},
      {"1.2.3+", "empty build"},
      {"1.2.3+a..b", "empty build"},
      {"1.2.3+a+b", "invalid character"},
      {"1.2.3+a b", "invalid character"},
      {" 1.2.3", "invalid major"},
      {"1.2.3 ", "invalid patch"},
      {"1.2.3\n", "invalid patch"},
      {"1.2.3\0"sv, "invalid patch"},
      {"v1.2.3", "invalid major"},
      {"+1.2.3", "three"},
      {"1.2.-3", "empty patch"},
      {"1.2.3a", "invalid patch"},
      {"1.2.0x3", "invalid patch"},
      {"18446744073709551616.0.0", "too large"},
      {"0.0.99999999999999999999", "too large"},
  };
  for (const InvalidCase& c : cases) {
    // The quotes make leading and trailing blanks and empty input visible in the trace.
    SCOPED_TRACE("\"" + std::string(c.text) + "\"");
    auto v = parse_semver(c.text);
    ASSERT_FALSE(v.ok()) << to_string(*v);
    // Only a substring is required, so a message may add detail around the named fault.
    EXPECT_NE(v.error().text.find(c.error_contains), std::string::npos) << v.error().text;
  }
}

}  // namespace
}  // namespace bx
