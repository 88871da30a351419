// Cutting a stream into lines and pieces, whatever the reads that bring it: a pipe hands bytes on
// in chunks of its own choosing, so a line end, a CR LF or a UTF-8 sequence may fall between two.
#include "platform/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bx {
namespace {

// What one LinePiece carries, copied so it outlives the feed; the defaults make a row that gives
// only text mean a whole line.
struct Piece {
  std::string text;
  bool whole = true;
  bool first = true;
  bool operator==(const Piece&) const = default;
};

// gtest finds this printer through argument-dependent lookup and uses it when an expected vector
// differs, showing each piece's bytes and flags.
void PrintTo(const Piece& p, std::ostream* os) {
  *os << testing::PrintToString(p.text) << (p.whole ? " whole" : " piece")
      << (p.first ? " first" : "");
}

// What the splitter hands on for the stream fed in chunks of the given size (0: all at once).
std::vector<Piece> split(const std::string& stream, size_t max_line, size_t chunk) {
  std::vector<Piece> pieces;
  auto on_piece = [&](const LinePiece& p) {
    pieces.push_back({std::string(p.text), p.whole, p.first});
    return true;
  };
  LineSplitter splitter(max_line);
  const size_t step = chunk == 0 ? stream.size() : chunk;
  for (size_t at = 0; at < stream.size(); at += step) {
    // The last read takes what is left: ten bytes in chunks of 3 arrive as 3, 3, 3 and 1.
    const size_t n = std::min(step, stream.size() - at);
    EXPECT_TRUE(splitter.feed(stream.data() + at, stream.data() + at + n, on_piece));
  }
  // finish hands on what the stream's end leaves unterminated, such as the "c" of the first case.
  splitter.finish(on_piece);
  return pieces;
}

TEST(LineSplitter, CutsTheSameLinesAndPiecesHoweverTheStreamIsChunked) {
  struct Case {
    const char* name;
    std::string stream;
    size_t max_line;
    std::vector<Piece> expected;
  };
  // With max_line 4, a line of exactly four bytes before its line end is whole, and a longer one
  // is cut into pieces of at most four bytes, all marked not whole and only the first marked
  // first; a cut comes earlier rather than end on the line's carriage return or split a UTF-8
  // sequence.
  const std::vector<Case> cases = {
      {"LF, CR LF, and a last line without a line feed", "a\nb\r\nc", 8, {{"a"}, {"b"}, {"c"}}},
      {"empty lines", "\n\r\n\n", 8, {{""}, {""}, {""}}},
      {"a carriage return before the stream's end stays", "a\r", 8, {{"a\r"}}},
      {"only one carriage return is the line end", "a\r\r\n", 8, {{"a\r"}}},
      {"the limit followed by CR LF is whole", "abcd\r\nx\n", 4, {{"abcd"}, {"x"}}},
      {"one byte more makes pieces", "abcde\n", 4, {{"abcd", false, true}, {"e", false, false}}},
      {"pieces of a line that the stream's end cuts",
       "abcdefghij",
       4,
       {{"abcd", false, true}, {"efgh", false, false}, {"ij", false, false}}},
      {"a piece never ends in the line's carriage return",
       "abc\rd\n",
       4,
       {{"abc", false, true}, {"\rd", false, false}}},
      {"a piece never splits a UTF-8 sequence",
       "a\xC3\xA9\xC3\xA9\n",
       4,
       {{"a\xC3\xA9", false, true}, {"\xC3\xA9", false, false}}},
      {"a four-byte sequence goes whole to the next piece",
       "ab\xF0\x9F\x98\x80\n",
       4,
       {{"ab", false, true}, {"\xF0\x9F\x98\x80", false, false}}},
      {"after pieces, the next line is whole again",
       "abcdef\nxy\n",
       4,
       {{"abcd", false, true}, {"ef", false, false}, {"xy"}}},
  };
  for (const Case& c : cases) {
    // Chunks of one byte put every boundary between two reads, the middle of a CR LF or of a UTF-8
    // sequence included.
    for (size_t chunk : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(split(c.stream, c.max_line, chunk), c.expected);
    }
  }
}

TEST(LineSplitter, StopsWhenAskedAndHandsOnNothingMoreOfThatRead) {
  std::vector<std::string> seen;
  auto on_piece = [&](const LinePiece& p) {
    seen.emplace_back(p.text);
    // Accepts "a" (one seen) and refuses at "bcde" (two seen), so feed returns false and "fg" and
    // "h" are never handed on.
    return seen.size() < 2;
  };
  LineSplitter splitter(4);
  const std::string stream = "a\nbcdefg\nh\n";
  EXPECT_FALSE(splitter.feed(stream.data(), stream.data() + stream.size(), on_piece));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bcde"}));
}

}  // namespace
}  // namespace bx
