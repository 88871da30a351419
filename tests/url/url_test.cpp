// The hard cases of browser URL parsing for http and https. Every expected href was checked
// against a browser-grade parser (Node 20's URL); the few places where Node 20 itself is wrong
// are marked, and there the standard's answer is expected.
#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_view_literals;
using bx::parse_url;

// An expected value starting with "http" is the href; anything else is the error text.
struct Case {
  std::string_view input;
  // Success and failure are compared as one string, so a case cannot pass by failing with the
  // right href or succeeding with the right text. None of the error texts used below starts with
  // "http", which keeps the two kinds apart.
  std::string_view expected;
};

// Runs every case even after a mismatch, because EXPECT_EQ does not stop the test, so one run
// reports all differing inputs of a list.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    // On success the whole serialized href is compared; on failure only error().text is compared,
    // so a different error category for the same input also fails the case.
    std::string got = url ? url->href() : url.error().text;
    // The input is printed in quotes because many cases differ only in spaces, tabs or control
    // bytes, which would otherwise be invisible in the failure message.
    EXPECT_EQ(got, c.expected) << "input: \"" << c.input << '"';
  }
}

// Host text is percent-decoded before it is checked, so "ex%41mple" becomes "example", "%2e%2e"
// becomes "..", which is a valid name, and "%25" and "%2F" decode to "%" and "/", which are
// refused. An empty host can appear only after slashes, userinfo or port are taken away.
TEST(UrlTest, Hosts) {
  expect_cases({
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM/A", "http://example.com/A"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://a..b", "http://a..b/"},
      {"http://.", "http://./"},
      {"http://a%2e%2eb/", "http://a..b/"},
      {"http://-a-.com", "http://-a-.com/"},
      {"http://ab--cd.com", "http://ab--cd.com/"},
      {"http://a b/", "forbidden character in host"},
      {"http://a%20b/", "forbidden character in host"},
      {"http://a<b/", "forbidden character in host"},
      {"http://a%00b/", "forbidden character in host"},
      {"http://a|b/", "forbidden character in host"},
      {"http://a^b/", "forbidden character in host"},
      {"http://%25/", "forbidden character in host"},
      {"http://ex%2Fample.com", "forbidden character in host"},
      {"http://h]/", "forbidden character in host"},
      {"http://h\x7f/", "forbidden character in host"},
      {"http://a\0b/"sv, "forbidden character in host"},
      // Slashes and backslashes after the scheme are all skipped, however many.
      {"http:///x", "http://x/"},
      {"http:////x", "http://x/"},
      {"http:\\\\x\\y", "http://x/y"},
      {"http:/\\/\\x", "http://x/"},
      {"http:a", "http://a/"},
      {"http://", "empty host"},
      {"http:", "empty host"},
      {"http:/", "empty host"},
      {"http://:80", "empty host"},
      {"http://?x", "empty host"},
      {"http://@host", "http://host/"},
      {"http://user@", "empty host"},
      {"http://user@/x", "empty host"},
  });
}

// Each dotted part may be decimal, octal (leading 0) or hex (0x, possibly with no digits, meaning
// 0), and the last part fills all remaining bytes. So in "127.1", 127 is the first byte and 1
// fills three bytes, giving 127.0.0.1. In "0300.0250.0.1", octal 0300 is 192 and 0250 is 168. A
// last part of 65536 overflows the two bytes it has. "1.2.3.4.." keeps an empty last part even
// after one trailing dot is dropped, so it stays a name.
TEST(UrlTest, Ipv4) {
  expect_cases({
      {"http://0x7f.1", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://2130706433", "http://127.0.0.1/"},
      {"http://0300.0250.0.1", "http://192.168.0.1/"},
      {"http://1.16777215", "http://1.255.255.255/"},
      {"http://0xffffffff", "http://255.255.255.255/"},
      {"http://0x", "http://0.0.0.0/"},
      {"http://0x.0x.0", "http://0.0.0.0/"},
      {"http://1.0x", "http://1.0.0.0/"},
      {"http://1.2.3.4.", "http://1.2.3.4/"},
      {"http://%31.2.3.4", "http://1.2.3.4/"},
      {"http://%30%78%37%66.1", "http://127.0.0.1/"},
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1", "http://127.0.0.1/"},  // full-width
      {"http://\xef\xbc\x90\xef\xbc\xb8\xef\xbd\x83\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x92"
       "\xef\xbc\x95\xef\xbc\x90\xef\xbc\x8e\xef\xbc\x90\xef\xbc\x91",
       "http://192.168.0.1/"},
      // Anything that ends in a number must be an address, so these cannot fall back to names.
      {"http://256.256.256.256", "invalid IPv4 address"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.65536", "invalid IPv4 address"},
      {"http://1.16777216", "invalid IPv4 address"},
      {"http://4294967296", "invalid IPv4 address"},
      {"http://0x100000000", "invalid IPv4 address"},
      {"http://999999999999999999999999", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://1.2.3.4.5.", "invalid IPv4 address"},
      {"http://1.2.3.09", "invalid IPv4 address"},
      {"http://09", "invalid IPv4 address"},
      {"http://foo.09", "invalid IPv4 address"},
      {"http://foo.0x1", "invalid IPv4 address"},
      {"http://0..0x300/", "invalid IPv4 address"},
      {"http://1.2.3.4..", "http://1.2.3.4../"},
      {"http://foo.0x1g", "http://foo.0x1g/"},
      {"http://09.foo", "http://09.foo/"},
  });
}

TEST(UrlTest, Ipv6) {
  expect_cases({
      {"http://[::1]", "http://[::1]/"},
      {"http://[::]", "http://[::]/"},
      {"http://[0:0:0:0:0:0:0:0]", "http://[::]/"},
      {"http://[ABCD::EF]", "http://[abcd::ef]/"},
      {"http://[0001::]", "http://[1::]/"},
      {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]/"},
      // Only the first of the longest zero runs is compressed, and never a single zero.
      {"http://[0:0:1:0:0:1:0:0]", "http://[::1:0:0:1:0:0]/"},
      {"http://[1:0:0:1:0:0:0:1]", "http://[1:0:0:1::1]/"},
      {"http://[1:0:0:0:1:0:0:0]", "http://[1::1:0:0:0]/"},
      {"http://[1:0:0:2::3]", "http://[1:0:0:2::3]/"},
      {"http://[::1:2:3:4:5:6:7]", "http://[0:1:2:3:4:5:6:7]/"},
      {"http://[1:2:3:4:5:6:7::]", "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[0:1:0:1:0:1:0:1]", "http://[0:1:0:1:0:1:0:1]/"},
      {"http://[::ffff:1.2.3.4]", "http://[::ffff:102:304]/"},
      {"http://[::1.2.3.4]", "http://[::102:304]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]/"},
      {"http://[::ffff:0.0.0.0]", "http://[::ffff:0:0]/"},
      {"http://a:b@[::1]:81/p", "http://a:b@[::1]:81/p"},
      {"http://[::1]:", "http://[::1]/"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8::]", "invalid IPv6 address"},
      {"http://[::1:2:3:4:5:6:7:8]", "invalid IPv6 address"},
      {"http://[1::2::3]", "invalid IPv6 address"},
      {"http://[12345::]", "invalid IPv6 address"},
      {"http://[::1.2.3]", "invalid IPv6 address"},
      {"http://[::1.2.3.4.5]", "invalid IPv6 address"},
      {"http://[::01.2.3.4]", "invalid IPv6 address"},
      {"http://[::256.2.3.4]", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]", "invalid IPv6 address"},
      {"http://[1.2.3.4]", "invalid IPv6 address"},
      {"http://[:1]", "invalid IPv6 address"},
      {"http://[1:]", "invalid IPv6 address"},
      {"http://[]", "invalid IPv6 address"},
      {"http://[zz]", "invalid IPv6 address"},
      {"http://[%3A%3A1]", "invalid IPv6 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::1]x", "invalid IPv6 address"},
      {"http://[::1/]", "invalid IPv6 address"},
  });
}

// Names are mapped per label: case folded, full-width forms narrowed, ignored code points such as
// the soft hyphen and the BOM dropped, ideographic full stops read as dots. Non-ASCII labels are
// then written as "xn--" punycode. The full-width "％４１" maps to ASCII "%41", and that result is
// not percent-decoded again, so the "%" is refused as a forbidden character.
TEST(UrlTest, InternationalDomainNames) {
  expect_cases({
      {"http://B\xc3\x9c"
       "CHER.de",
       "http://xn--bcher-kva.de/"},
      {"http://XN--BCHER-KVA.DE", "http://xn--bcher-kva.de/"},
      {"http://%C3%BC.com", "http://xn--tda.com/"},
      {"http://fa\xc3\x9f.de", "http://xn--fa-hia.de/"},  // not "fass": nontransitional
      {"http://"
       "\xef\xbd\x81\xef\xbd\x82\xef\xbd\x83\xef\xbc\x8e\xef\xbd\x83\xef\xbd\x8f\xef\xbd\x8d",
       "http://abc.com/"},  // full width
      {"http://a\xe3\x80\x82"
       "b\xef\xbd\xa1"
       "c",
       "http://a.b.c/"},  // ideographic dots
      {"http://a\xc2\xad"
       "b.com",
       "http://ab.com/"},  // soft hyphen
      {"http://\xef\xbb\xbf"
       "a.com",
       "http://a.com/"},  // BOM
      {"http://\xe2\x85\xab.com", "http://xii.com/"},
      {"http://\xc4\xb0.com", "http://xn--i-9bb.com/"},
      {"http://\xf0\x9f\x92\xa9.la", "http://xn--ls8h.la/"},
      {"http://\xd8\xa8\xe2\x80\x8c\xd8\xa8.com", "http://xn--ngba799q.com/"},  // ZWNJ in Arabic
      {"http://\xef\xbc\x85\xef\xbc\x94\xef\xbc\x91.com", "forbidden character in host"},
      {"http://\xc2\xad/", "invalid international domain name"},  // maps to nothing
      {"http://xn--", "invalid international domain name"},
      {"http://xn--a", "invalid international domain name"},
      {"http://a.xn--", "invalid international domain name"},
      {"http://xn--xn--a-ufa/", "invalid international domain name"},
      {"http://a\xe2\x80\x8d"
       "b.com",
       "invalid international domain name"},  // stray ZWJ
      {"http://\xcc\x81"
       "a.com",
       "invalid international domain name"},                 // leading combining mark
      {"http://%ff/", "invalid international domain name"},  // not UTF-8
      {"http://%c3/", "invalid international domain name"},
      // Node 20 accepts the following, against the standard: an "xn--" label that decodes to
      // ASCII only, labels that break the bidi rule, and ZWNJ next to a non-joining letter.
      {"http://xn--bcher-.de", "invalid international domain name"},
      {"http://x\xd7\x90.com", "invalid international domain name"},
      {"http://0\xd7\x90", "invalid international domain name"},
      {"http://\xd9\xa0\xd9\xa1\xd9\xa2.com", "invalid international domain name"},
      {"http://\xd8\xa8\xe2\x80\x8c"
       "x\xd8\xa8.com",
       "invalid international domain name"},
  });
}

// The default port is dropped only for its own scheme: 80 for http, 443 for https. The value
// decides, not the digits, so "0080" is 80 and disappears, and any number of leading zeros before
// 8080 is accepted. A ":" with nothing after it means no port. Any non-digit, including a sign or
// a space, or any value above 65535 is an error.
TEST(UrlTest, Ports) {
  expect_cases({
      {"http://h:80", "http://h/"},
      {"https://h:443", "https://h/"},
      {"https://h:80", "https://h:80/"},
      {"http://h:443", "http://h:443/"},
      {"http://h:0", "http://h:0/"},
      {"http://h:65535", "http://h:65535/"},
      {"http://h:0080", "http://h/"},
      {"http://h:000000000000000000008080", "http://h:8080/"},
      {"http://h:", "http://h/"},
      {"http://h:/x", "http://h/x"},
      {"http://h:65536", "invalid port number"},
      {"http://h:99999999999999999999", "invalid port number"},
      {"http://h:8a", "invalid port number"},
      {"http://h:1:2", "invalid port number"},
      {"http://h: 80", "invalid port number"},
      {"http://h:-1", "invalid port number"},
  });
}

// Only whole segments count. ".", "..", and their "%2e" spellings in either case are resolved, and
// ".." at the root stays at the root. "..." and "%2e%2e%2fx" are ordinary segments, because the
// encoded slash is not a separator. Empty segments are kept. A backslash separates segments for
// these schemes, and an empty path is written as "/".
TEST(UrlTest, DotSegments) {
  expect_cases({
      {"http://h/a/b/../c", "http://h/a/c"},
      {"http://h/./", "http://h/"},
      {"http://h/..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/%2e", "http://h/a/"},
      {"http://h/%2e%2E/a", "http://h/a"},
      {"http://h/a/.%2E/b", "http://h/b"},
      {"http://h/a/%2E./b", "http://h/b"},
      {"http://h/a\\..\\b", "http://h/b"},
      {"http://h/..?q", "http://h/?q"},
      {"http://h/a/..#f", "http://h/#f"},
      {"http://h/.../", "http://h/.../"},
      {"http://h/%2e%2e%2fx", "http://h/%2e%2e%2fx"},
      {"http://h//", "http://h//"},
      {"http://h/a//b", "http://h/a//b"},
      {"http://h?q", "http://h/?q"},
      {"http://h#f", "http://h/#f"},
      // Node 20 leaves this one unresolved.
      {"http://h/a/.b/../c", "http://h/a/c"},
  });
}

// Each component has its own encode set. In the path, space and "\"<>`{}" are encoded but "|" is
// not. In the query, "`" is left but "'" is encoded for these schemes. Existing "%" sequences are
// never decoded or validated, so "%zz" and a lone "%2" pass through. Non-ASCII text is encoded as
// its UTF-8 bytes in upper-case hex.
TEST(UrlTest, PercentEncoding) {
  expect_cases({
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/\"<>`{}|", "http://h/%22%3C%3E%60%7B%7D|"},
      {"http://h/a;b=c@:'", "http://h/a;b=c@:'"},
      {"http://h/\xc3\xbc", "http://h/%C3%BC"},
      {"http://h/\x7f", "http://h/%7F"},
      {"http://h/a\0b"sv, "http://h/a%00b"},
      {"http://h/%zz", "http://h/%zz"},
      {"http://h/a%2", "http://h/a%2"},
      {"http://h/?a b'\"<>`#f", "http://h/?a%20b%27%22%3C%3E`#f"},
      {"https://h/?'", "https://h/?%27"},
      {"http://h/?\xc3\xbc", "http://h/?%C3%BC"},
      {"http://h/?%zz", "http://h/?%zz"},
      {"http://h/?a?b", "http://h/?a?b"},
      {"http://h/?{}|^", "http://h/?{}|^"},
      {"http://h/?", "http://h/?"},
      {"http://h/?#", "http://h/?#"},
      {"http://h/#a b\"<>`", "http://h/#a%20b%22%3C%3E%60"},
      {"http://h/#\xc3\xbc", "http://h/#%C3%BC"},
      {"http://h/##", "http://h/##"},
      {"http://h/#{}^'|?", "http://h/#{}^'|?"},
      // Node 20 leaves "^" in a path as it is; the standard encodes it.
      {"http://h/a^b?c^d#e^f", "http://h/a%5Eb?c^d#e^f"},
  });
}

// The last "@" of the authority ends the userinfo and the first ":" inside it ends the username.
// For "a:b@c:d@e", the password is "b@c:d", written "b%40c%3Ad". An empty password drops its
// colon, and an empty username with an empty password drops the userinfo entirely.
TEST(UrlTest, Credentials) {
  expect_cases({
      {"http://user:pass@h", "http://user:pass@h/"},
      {"http://user:pa ss@h", "http://user:pa%20ss@h/"},
      {"http://:@h", "http://h/"},
      {"http://user:@h", "http://user@h/"},
      {"http://:pass@h", "http://:pass@h/"},
      {"http://a@b@c", "http://a%40b@c/"},
      {"http://a:b@c:d@e/", "http://a:b%40c%3Ad@e/"},
      {"http://x:y:z@h", "http://x:y%3Az@h/"},
      {"http://u;=[]^|@h/", "http://u%3B%3D%5B%5D%5E%7C@h/"},
      {"http://\xc3\xbc:\xc3\xb6@h/", "http://%C3%BC:%C3%B6@h/"},
      {"http://%41:%zz@h", "http://%41:%zz@h/"},
      // The authority ends at the first backslash, so "@" after it belongs to the path.
      {"http://a\\b@c", "http://a/b@c"},
  });
}

// Leading and trailing C0 controls and spaces are trimmed first; then every tab, LF and CR is
// removed anywhere, even inside the scheme or port. So "8\t0" becomes port 80 and is dropped as
// the default. Other spaces and controls in the middle are kept and percent-encoded.
TEST(UrlTest, WhitespaceAndControls) {
  expect_cases({
      {"  http://h/ ", "http://h/"},
      {"\x01http://h/\x1f", "http://h/"},
      {"\0http://h/\0"sv, "http://h/"},
      {"ht\ttp://h\n/a\r/b", "http://h/a/b"},
      {"http://h/a\t b", "http://h/a%20b"},
      {"http://ex\nample.com:8\t0/", "http://example.com/"},
      {"http://h/ \x01", "http://h/"},
      {"http://h/a \x01"
       "b",
       "http://h/a%20%01b"},
  });
}

// A well-formed scheme other than http or https, in any letter case, gives "unsupported scheme".
// Text with no valid scheme (no colon, a leading digit, a space inside) is read as a relative URL,
// which fails without a base.
TEST(UrlTest, Schemes) {
  expect_cases({
      {"https://h", "https://h/"},
      {"hTtPs://h", "https://h/"},
      {"httpx://a", "unsupported scheme"},
      {"ftp://a", "unsupported scheme"},
      {"h://a", "unsupported scheme"},
      {"http", "relative URL without a base"},
      {"http//a", "relative URL without a base"},
      {"h ttp://a", "relative URL without a base"},
      {"1http://a", "relative URL without a base"},
      {"//a", "relative URL without a base"},
      {"/a", "relative URL without a base"},
      {"", "relative URL without a base"},
  });
}

// The fields hold serialized forms: the username keeps "%65" undecoded, and "p@ss" gets "%40"
// because only the last "@" ends the userinfo. The host is punycode and the path is already
// resolved and encoded. Query and fragment are stored without their "?" and "#".
TEST(UrlTest, FillsComponents) {
  auto url = parse_url(
      "HTTPS://us%65r:p@ss@B\xc3\x9c"
      "CHER.de:8443/a/../b c?q r#f g");
  // ASSERT rather than EXPECT, so that no field of a failed result is read.
  ASSERT_TRUE(url.ok()) << url.error().text;
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "xn--bcher-kva.de");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/b%20c");
  EXPECT_EQ(url->query, "q%20r");
  EXPECT_EQ(url->fragment, "f%20g");

  // Port 80 on http is stored as nullopt, not as 80. An absent query or fragment is nullopt, which
  // differs from the empty strings checked just below.
  auto bare = parse_url("http://h:80");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->port, std::nullopt);
  EXPECT_EQ(bare->path, "/");
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);
  // An empty query or fragment is still there and still written.
  auto empty = parse_url("http://h?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
}

// The shared ICU object is created on first use, possibly by several threads at once.
TEST(UrlTest, InternationalNamesFromManyThreads) {
  // Each thread writes only hrefs[t]. The vector is sized before any thread starts, so no slot is
  // shared and none moves during the run.
  std::vector<std::thread> threads;
  std::vector<std::string> hrefs(8);
  for (size_t t = 0; t < hrefs.size(); ++t) {
    // t is captured by value because the loop variable changes while the threads run; hrefs is
    // captured by reference so that the results outlive the lambdas.
    threads.emplace_back([&hrefs, t] {
      for (int i = 0; i < 200; ++i) {
        // The input has a non-ASCII host, so every call goes through the international name path.
        auto url = parse_url(
            "http://B\xc3\x9c"
            "CHER.de/");
        // Only the last of the 200 results per thread is kept for the check.
        hrefs[t] = url ? url->href() : url.error().text;
      }
    });
  }
  // All threads are joined before hrefs is read, which also makes their writes visible to this
  // thread.
  for (std::thread& thread : threads) thread.join();
  // Every thread must end with the same punycode href that the single-threaded test expects for
  // this name.
  for (const std::string& href : hrefs) EXPECT_EQ(href, "http://xn--bcher-kva.de/");
}

}  // namespace
