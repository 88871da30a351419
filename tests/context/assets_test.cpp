// The embedded page table: which keys it answers, what it stores and the page it holds.
#include "context/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "context/identity.h"

namespace bx {
namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<uint8_t> brotli(std::string_view text, int quality = 11, int window = 22) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string startup_page() {
  auto page = embedded_asset_table().get("/index.html");
  return page ? as_text(*page) : std::string();
}

TEST(EmbeddedAssetTable, AnswersOnlyTheExactPageKey) {
  AssetTable table = embedded_asset_table();
  ASSERT_TRUE(table.get("/index.html").has_value());

  using namespace std::string_view_literals;
  const std::string_view misses[] = {
      "index.html",
      "/Index.html",
      "/INDEX.HTML",
      "/",
      "",
      "/index.html ",
      " /index.html",
      "/index.htm",
      "/index.html/",
      "//index.html",
      "/index.html?x",
      "/index.html\0"sv,
      "/./index.html",
      "/index%2ehtml",
  };
  for (std::string_view key : misses) {
    EXPECT_FALSE(table.get(key).has_value()) << "key \"" << key << "\"";
  }
}

TEST(EmbeddedAssetTable, IterGivesTheStoredStreamNotThePage) {
  AssetTable table = embedded_asset_table();
  auto entries = table.iter();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  // The table refers to the constant data itself rather than a copy of it.
  EXPECT_EQ(entries[0].second.data(), STARTUP_PAGE.data());
  EXPECT_EQ(entries[0].second.size(), STARTUP_PAGE.size());

  std::string stored(entries[0].second.begin(), entries[0].second.end());
  std::string page = startup_page();
  EXPECT_NE(stored, page);
  EXPECT_LT(stored.size(), page.size());
  auto decoded = brotli_decompress(entries[0].second);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(as_text(*decoded), page);
}

TEST(EmbeddedAssetTable, HasNoContentSecurityHashes) {
  AssetTable table = embedded_asset_table();
  table.setup();
  for (std::string_view key : {"/index.html", "index.html", "/", "", "/other.html"}) {
    EXPECT_TRUE(table.csp_hashes(key).empty()) << key;
  }
}

TEST(StartupPage, IsTheFixedDocumentLayout) {
  std::string page = startup_page();
  EXPECT_EQ(page.size(), 817u);
  EXPECT_EQ(page.find('\r'), std::string::npos);
  EXPECT_EQ(page.find('\t'), std::string::npos);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.back(), '\n');

  std::vector<std::string> lines;
  for (size_t start = 0; start < page.size();) {
    size_t end = page.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(page.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines.front(), "<!doctype html>");
  EXPECT_EQ(lines.back(), "</html>");
  for (const std::string& line : lines) {
    size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << "odd indentation: " << line;
    EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << "trailing blank: " << line;
  }
}

TEST(StartupPage, HoldsTheStatusParagraphAndStyles) {
  std::string page = startup_page();
  const std::string expected[] = {
      "<html lang=\"zh-CN\">",
      "<meta charset=\"utf-8\">",
      // Appended rather than added up: GCC 12 at -O3 mistakes the moved sum for a string short
      // enough for its inline buffer and warns that the copy reads past it (-Wstringop-overread).
      std::string("<title>").append(PRODUCT_NAME).append("</title>"),
      "<div class=\"box\">",
      "<div class=\"spinner\"></div>",
      // The status line ends in U+2026, one character, not three dots.
      "<p id=\"stage-text\">\xE6\xAD\xA3\xE5\x9C\xA8\xE5\x90\xAF\xE5\x8A\xA8 Brelnovax "
      "FRP\xE2\x80\xA6</p>",
      // At least the window's height, not exactly it: content taller than the window (a long
      // error text) makes the page grow and scroll instead of spilling over its top.
      "html, body { min-height: 100vh; margin: 0; }",
      "display: flex; align-items: center; justify-content: center;",
      "background: #f5f6f8; color: #1f2933;",
      "font: 14px/1.6 system-ui, -apple-system, \"Segoe UI\", sans-serif;",
      // A word wider than the window (a long key or address in an error text) breaks rather
      // than spill over the left edge, where it could not be scrolled to.
      "sans-serif;\n    overflow-wrap: anywhere;\n  }",
      ".box { text-align: center; color: #6b7280; }",
      "width: 36px; height: 36px; margin: 0 auto 14px;",
      "border: 4px solid #e2e5ea; border-top-color: #2563eb;",
      "border-radius: 50%; animation: spin 0.9s linear infinite;",
      "@keyframes spin { to { transform: rotate(360deg); } }",
  };
  for (const std::string& text : expected) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }

  // The rules come in this order, and the paragraph follows the spinner inside the box.
  const std::string in_order[] = {
      "<head>", "<style>",       "html, body {",      "\n  body {",
      ".box {", ".spinner {",    "@keyframes",        "</style>",
      "<body>", "class=\"box\"", "class=\"spinner\"", "id=\"stage-text\""};
  size_t last = 0;
  for (const std::string& text : in_order) {
    size_t at = page.find(text, last);
    ASSERT_NE(at, std::string::npos) << text << " missing or out of order";
    last = at;
  }
}

TEST(StartupPage, LoadsNothingAndRunsNothing) {
  std::string page = startup_page();
  for (const char* pattern : {"<script", "src=", "href=", "url(", "@import", "<link", "<img",
                              "http-equiv", "Content-Security-Policy", "javascript:"}) {
    EXPECT_EQ(page.find(pattern), std::string::npos) << pattern;
  }
  // An inline event handler is an attribute " on<letters>=".
  for (size_t at = page.find(" on"); at != std::string::npos; at = page.find(" on", at + 1)) {
    size_t end = at + 3;
    while (end < page.size() && std::isalpha(static_cast<unsigned char>(page[end]))) ++end;
    EXPECT_FALSE(end > at + 3 && end < page.size() && page[end] == '=')
        << "event handler at " << page.substr(at, end - at + 1);
  }
}

// A table with neighbouring keys, content-security hashes and damaged streams.
class AssetTableTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> a_ = brotli("page a");
  std::vector<uint8_t> a_long_ = brotli("page a, the longer key");
  std::vector<uint8_t> big_text_ = brotli(big_text(), 5, 16);
  std::vector<uint8_t> truncated_ = cut(brotli("this stream is cut before its end"));
  std::vector<uint8_t> trailing_ = with_trailing_byte(brotli("followed by a stray byte"));
  std::vector<uint8_t> garbage_ = {0xff, 0x00, 0x13, 0x37, 0x42};
  std::vector<uint8_t> empty_;

  const AssetEntry entries_[7] = {
      {"/a.html", a_},           {"/a.html.bak", a_long_},  {"/big.txt", big_text_},
      {"/cut.html", truncated_}, {"/tail.html", trailing_}, {"/junk.html", garbage_},
      {"/empty.html", empty_},
  };
  const std::string_view global_[2] = {"'sha256-global1'", "'sha256-global2'"};
  const std::string_view page_a_[1] = {"'sha256-a'"};
  const PageCspHashes pages_[1] = {{"/a.html", page_a_}};

  static std::string big_text() {
    // Many times the 64 KiB window it is compressed with, so that the decoder's ring buffer
    // wraps and the output arrives in several pieces.
    std::string text;
    for (uint32_t i = 0; text.size() < (1u << 19); ++i) {
      uint32_t x = i * 2654435761u;
      text += std::to_string(x) + (x % 7 == 0 ? "\n" : " ");
    }
    return text;
  }
  static std::vector<uint8_t> cut(std::vector<uint8_t> v) {
    v.resize(v.size() / 2);
    return v;
  }
  static std::vector<uint8_t> with_trailing_byte(std::vector<uint8_t> v) {
    v.push_back(0);
    return v;
  }
};

TEST_F(AssetTableTest, FindsEachKeyExactlyAndDecodesItsStream) {
  AssetTable table(entries_, global_, pages_);
  EXPECT_EQ(as_text(table.get("/a.html").value()), "page a");
  EXPECT_EQ(as_text(table.get("/a.html.bak").value()), "page a, the longer key");
  EXPECT_EQ(as_text(table.get("/big.txt").value()), big_text());
  EXPECT_FALSE(table.get("/a.htm").has_value());
  EXPECT_FALSE(table.get("/A.html").has_value());
  EXPECT_FALSE(table.get("/a.html.ba").has_value());

  auto all = table.iter();
  ASSERT_EQ(all.size(), std::size(entries_));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, entries_[i].key);
    EXPECT_EQ(all[i].second.data(), entries_[i].stored.data());
  }
}

TEST_F(AssetTableTest, DamagedStreamsGiveNothing) {
  AssetTable table(entries_);
  for (const char* key : {"/cut.html", "/tail.html", "/junk.html", "/empty.html"}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
}

TEST_F(AssetTableTest, CspHashesJoinGlobalAndPageEntries) {
  AssetTable table(entries_, global_, pages_);
  EXPECT_EQ(table.csp_hashes("/a.html"),
            (std::vector<std::string>{"'sha256-global1'", "'sha256-global2'", "'sha256-a'"}));
  EXPECT_EQ(table.csp_hashes("/a.html.bak"),
            (std::vector<std::string>{"'sha256-global1'", "'sha256-global2'"}));
  EXPECT_TRUE(AssetTable({}).csp_hashes("/a.html").empty());
  EXPECT_FALSE(AssetTable({}).get("/a.html").has_value());
  EXPECT_TRUE(AssetTable({}).iter().empty());
}

}  // namespace
}  // namespace bx
