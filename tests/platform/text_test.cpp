// Text rules that several formats share: UTF-8 validity and repair.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace bx
