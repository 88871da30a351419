// Differential test: thousands of generated http/https inputs go through parse_url and through
// Node's URL class (tests/url/node_url.js); both must agree on failure and on the href.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/required_tool.h"

namespace {

namespace fs = std::filesystem;
using bx::parse_url;

// Pieces of URLs, picked and glued together; each list mixes ordinary values with the ones
// parsers get wrong. All are valid UTF-8, so any concatenation is too.
const std::vector<std::string> kLeads = {"", "", "", " ", "\t", "\x01", "\x1f ", "\n"};
const std::vector<std::string> kSchemes = {
    "http:",  "https:", "HTTP:",  "hTtPs:", "http:", "https:", "http:",
    "https:", "http:",  "https:", "httpx:", "ftp:",  "http",   "h:"};
const std::vector<std::string> kSlashes = {"//",  "//",   "//",  "",     "/",
                                           "///", "\\\\", "/\\", "\\/\\"};
const std::vector<std::string> kUserinfo = {
    "",         "",        "",        "",       "user@",        "user:pass@",
    ":@",       "@",       "a@b@",    "u:p:q@", "us er:pa ss@", "\xc3\xbc:\xc3\xb6@",
    "%41:%zz@", "u;=[]|@", "x\"<>`@", "a:@",    ":b@",          "\x7f:\x01@"};
const std::vector<std::string> kHosts = {
    "example.com", "example.com", "EXAMPLE.COM", "ex%41mple.com", "Ex%2Dample.org", "a.b.c.d.e.f",
    "localhost", "a..b", ".", "..", "a.", "-a-.com", "ab--cd.com", "a_b.com", "a*b", "a$b!c", "a b",
    "a%20b", "a<b", "a%00b", "a|b", "%25", "%zz", "%2e", "ex%2Fample",
    // IPv4 in its many spellings.
    "127.0.0.1", "127.1", "0x7f.1", "0X7F.0.0.1", "2130706433", "0300.0250.0.1", "017700000001",
    "256.256.256.256", "1.2.3.4.5", "1.2.3.09", "1.2.3.4.", "1.2.3.4..", "0x", "0x.0x", "09",
    "0xffffffff", "4294967295", "4294967296", "0x100000000", "99999999999999999999", "1.16777215",
    "1.16777216", "1.2.65535", "1.2.65536", "foo.09", "foo.0x1", "foo.0x1g", "09.foo", "%31.2.3.4",
    "1.2.3.0x4", "0.0.0.0", "1.0x", "0..1",
    // IPv6.
    "[::1]", "[::]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[1::]", "[1:0:0:2::3]",
    "[0:0:1:0:0:1:0:0]", "[1:0:0:1:0:0:0:1]", "[::1:2:3:4:5:6:7]", "[1:2:3:4:5:6:7::]",
    "[ABCD::EF]", "[0001::]", "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3]",
    "[::01.2.3.4]", "[::256.2.3.4]", "[1::2::3]", "[::1", "[zz]", "[]", "[:]", "[1:]", "[12345::]",
    "[%3A%3A1]", "[v1.x]", "[::1]x", "::1", "[0:1:0:1:0:1:0:1]",
    // International names: mapping, ignored code points, punycode, joiners, case folding.
    "B\xc3\x9c"
    "CHER.de",
    "xn--bcher-kva.de", "XN--BCHER-KVA.DE", "\xef\xbd\x81\xef\xbd\x82.com",
    "a\xef\xbc\x8e"
    "b",
    "a\xe3\x80\x82"
    "b",
    "xn--", "xn--a", "a.xn--",
    "a\xc2\xad"
    "b.com",
    "\xc2\xad", "fa\xc3\x9f.de",
    "a\xe2\x80\x8d"
    "b.com",
    "\xe6\x97\xa5\xe6\x9c\xac.jp", "%E6%97%A5%E6%9C%AC.jp", "%ff", "%c3", "%C3%BC.com",
    "\xef\xbb\xbf"
    "a.com",
    "\xf0\x9f\x92\xa9.la", "\xe2\x93\x90.com", "\xc4\xb0.com", "\xe2\x85\xab.com",
    "\xef\xbc\xa5\xef\xbc\xb8.com", "\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91",
    "\xcc\x81"
    "a.com",
    "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1", "\xd7\x90.com", "a.\xd7\x90",
    "\xd8\xa8\xe2\x80\x8c\xd8\xa8.com", "\xce\xb1\xce\xb2\xce\xb3.gr"};
const std::vector<std::string> kPorts = {
    "",     "",       "",       "",    ":",     ":80",          ":443",
    ":0",   ":65535", ":65536", ":8a", ":0080", ":99999999999", ": 80",
    ":8080"};
const std::vector<std::string> kPaths = {
    "",      "/",           "/",         "/a/b",   "/a/b/../c", "/./",       "/%2e%2E/a",
    "/..",   "/a/..",       "/a/.",      "/a/%2e", "/a/.%2E/b", "/a/%2E./b", "\\a\\b",
    "/a b",  "/\"<>`{}|",   "/\xc3\xbc", "/%zz",   "/a;b=c@:",  "//",        "/a//b",
    "/.../", "/%2e%2e%2fx", "/a^b",      "/a'b",   "/a\\..\\b", "/%2E",      "/a/..%2e"};
const std::vector<std::string> kQueries = {
    "", "", "", "?", "?a=b", "?a b'\"<>`", "?\xc3\xbc", "?%zz", "?a?b", "?{}|^", "?\x7f", "?/../"};
const std::vector<std::string> kFragments = {
    "", "", "", "#", "#a b\"<>`", "#\xc3\xbc", "#%zz", "##", "#{}^'|", "#\x01", "#?/.."};
const std::vector<std::string> kNoise = {"\t", "\n", "\r", " ", "\x01", "\x7f", "\\",
                                         "/",  "@",  ":",  "[", "]",    "%",    "%2e",
                                         ".",  "#",  "?",  "^", "0",    "x",    "\xc3\xa9"};
const std::vector<std::string> kTrails = {"", "", "", " ", "\x1f", "\n\t"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string url = pick(kLeads) + pick(kSchemes) + pick(kSlashes) + pick(kUserinfo) +
                      pick(kHosts) + pick(kPorts) + pick(kPaths) + pick(kQueries) +
                      pick(kFragments) + pick(kTrails);
    // A third of the inputs get a few extra characters dropped in at random places.
    if (below(3) == 0) {
      for (uint32_t n = 1 + below(3); n > 0; --n) insert_noise(url);
    }
    return url;
  }

 private:
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }

  void insert_noise(std::string& url) {
    size_t at = below(url.size() + 1);
    // Never split a UTF-8 sequence: step back to the start of the code point.
    while (at > 0 && at < url.size() && (static_cast<unsigned char>(url[at]) & 0xc0) == 0x80) {
      --at;
    }
    url.insert(at, pick(kNoise));
  }

  std::mt19937 rng_;
};

// Node 20's parser predates the standard's rule that "^" in a path is written as "%5E"; bring
// its answer up to date before comparing, so that the rest of those inputs is still checked.
std::string encode_caret_in_path(std::string href) {
  size_t start = href.find('/', href.find("://") + 3);
  if (start == std::string::npos) return href;
  size_t end = href.find_first_of("?#", start);
  if (end == std::string::npos) end = href.size();
  for (size_t i = start; i < end; ++i) {
    if (href[i] == '^') {
      href.replace(i, 1, "%5E");
      end += 2;
    }
  }
  return href;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

// Node 20 leaves dot segments after a segment that starts with "." ("/a/.b/../c" stays as it
// is), which no correct parser can serialize.
bool has_dot_segment(std::string_view href) {
  size_t start = href.find('/', href.find("://") + 3);
  size_t end = href.find_first_of("?#", start);
  std::string_view path = href.substr(start, end == href.npos ? href.npos : end - start);
  return contains(path, "/./") || contains(path, "/../") || path.ends_with("/.") ||
         path.ends_with("/..");
}

// Node 20 accepts hosts that the standard refuses; url_test.cpp pins the standard's answer.
bool node_accepts_wrongly(std::string_view input, std::string_view href) {
  // It checks neither the bidi rule for right-to-left labels ("x\u05d0", "0\u05d0") nor the
  // context of a zero-width joiner or non-joiner next to a non-joining letter.
  for (unsigned char c : input) {
    if (c >= 0xd6 && c <= 0xdb) return true;  // lead byte of U+0580..U+06FF: Hebrew, Arabic
  }
  if (contains(input, "\u200c") || contains(input, "\u200d")) return true;
  // It takes "xn--" labels whose punycode ends in its delimiter, i.e. decodes to ASCII only.
  std::string_view host = href.substr(href.find("://") + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  host = host.substr(host.rfind('@') == host.npos ? 0 : host.rfind('@') + 1);
  size_t label = 0;
  while ((label = host.find("xn--", label)) != host.npos) {
    size_t end = host.find_first_of(".:", label);
    std::string_view text = host.substr(label, end == host.npos ? host.npos : end - label);
    if (text.ends_with('-') && (label == 0 || host[label - 1] == '.')) return true;
    label += 4;
  }
  return false;
}

TEST(UrlNodeDiffTest, AgreesWithNodeOnGeneratedInputs) {
  const std::string node = BX_NODE_EXECUTABLE;
  const std::string script = BX_NODE_URL_SCRIPT;
  if (::access(node.c_str(), X_OK) != 0) {
    BX_SKIP_WITHOUT_TOOL("Node.js is not installed; the differential test is not run");
  }
  ASSERT_TRUE(fs::exists(script)) << script;

  Generator generator(20240917);
  std::vector<std::string> inputs;
  for (int i = 0; i < 5000; ++i) inputs.push_back(generator.next());

  bx::test::TempDir dir("bx-url-diff");
  const fs::path in_path = dir.path() / "inputs.json";
  const fs::path out_path = dir.path() / "hrefs.json";
  std::ofstream(in_path) << nlohmann::json(inputs).dump();
  bx::test::Command command;
  command.argv = {node, script, in_path.string(), out_path.string()};
  command.err = bx::test::Stream::like_output();
  auto run = bx::test::run(command);
  ASSERT_EQ(run.exit_code(), 0) << run.output;
  nlohmann::json expected;
  std::ifstream(out_path) >> expected;
  ASSERT_EQ(expected.size(), inputs.size());

  int accepted = 0, compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    auto ours = parse_url(input);
    SCOPED_TRACE("input " + nlohmann::json(input).dump());
    if (expected[i].is_null()) {
      ++compared;
      EXPECT_FALSE(ours.ok()) << "we accept it as " << ours->href();
      continue;
    }
    const std::string node_href = expected[i].get<std::string>();
    if (has_dot_segment(node_href)) continue;
    if (!ours.ok() && node_accepts_wrongly(input, node_href)) continue;
    ++compared;
    ++accepted;
    if (!ours.ok()) {
      ADD_FAILURE() << "we refuse it (" << ours.error().text << "), Node gives " << node_href;
      continue;
    }
    EXPECT_EQ(ours->href(), encode_caret_in_path(node_href));
  }
  // A generator that produced mostly junk would prove little.
  EXPECT_GT(accepted, compared / 5);
  EXPECT_GT(compared - accepted, compared / 5);
}

}  // namespace
