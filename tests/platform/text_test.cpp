// Text rules that several formats share: UTF-8 validity and repair, and trimming.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace bx {
namespace {

TEST(Utf8, ValidatesAndReplacesLikeTheStandardSays) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  std::vector<Case> cases = {
      {"plain ascii text longer than eight", true, "plain ascii text longer than eight"},
      {"中文…", true, "中文…"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xff", false, "\uFFFD"},
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE4\xB8", false, "a\uFFFD"},                          // truncated at the end
      {"12345678\xE4\xB8\xADx", true, "12345678中x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

// Blanks are spaces and tabs only: a carriage return, a line feed or a no-break space is part of
// the text.
TEST(TrimBlanks, RemovesSpacesAndTabsOnlyAndStaysInsideTheText) {
  struct Case {
    std::string text;
    std::string start_trimmed;
    std::string end_trimmed;
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {" \t \t", "", ""},
      {"\t Exec = a b \t", "Exec = a b \t", "\t Exec = a b"},
      {"key", "key", "key"},
      {"\rkey\r", "\rkey\r", "\rkey\r"},
      {"\n key \n", "\n key \n", "\n key \n"},
      {"\v\fkey\v\f", "\v\fkey\v\f", "\v\fkey\v\f"},
      {"\u00A0key\u00A0", "\u00A0key\u00A0", "\u00A0key\u00A0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::string_view text = c.text;
    const std::string_view start = trim_blanks_start(text);
    const std::string_view end = trim_blanks_end(text);
    EXPECT_EQ(start, c.start_trimmed);
    EXPECT_EQ(end, c.end_trimmed);
    // Where the rest starts is told by the view: an all-blank text leaves its end, or its start.
    EXPECT_EQ(start.data() + start.size(), text.data() + text.size());
    EXPECT_EQ(end.data(), text.data());
  }
}

}  // namespace
}  // namespace bx
