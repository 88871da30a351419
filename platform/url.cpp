/*
 * Parses absolute http and https addresses into a Url and writes them back out. parse_url cleans
 * the input, reads the scheme, then splits the authority into credentials, host and port. It
 * resolves the path segment by segment and takes the query and fragment, percent-encoding each
 * part with its own set of bytes. parse_host handles hosts: a bracketed one is parsed as IPv6 and
 * rewritten in shortest form. Any other host is percent-decoded, mapped to ASCII (ICU's UTS #46
 * object only when it is not plain ASCII already) and turned into a dotted IPv4 address when its
 * last label is numeric. Failures come back as Result error texts.
 */
#include "platform/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bx {
namespace {

// Returned by the at() lambdas past the end; real bytes are read as unsigned char, 0 to 255, so
// the sentinel cannot be mistaken for one.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only after is_hex or is_digit: OR-ing 0x20 lowercases the letter, so 'F' and 'f' both give
// 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII only; bytes of multi-byte sequences pass through unchanged.
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Every component has its own set of bytes that must be written as %XX. Bytes of multi-byte
// UTF-8 sequences are always encoded, so working byte by byte equals encoding whole code points.
enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool must_encode(unsigned char c, EncodeSet set) {
  // Controls, DEL and every byte at or above 0x80 are encoded in every set. '%' is in no set, so
  // escapes already in the input pass through unchanged.
  if (c < 0x20 || c > 0x7e) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  switch (set) {
    case EncodeSet::kFragment:
      return in(" \"<>`");
    case EncodeSet::kQuery:
      return in(" \"#<>");
    case EncodeSet::kSpecialQuery:
      return in(" \"#<>'");
    case EncodeSet::kPath:
      return in(" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      // The widest set: besides the query and path characters, separators such as '/', ':', '@'
      // and '|' are encoded, so "a@b" in credentials becomes "a%40b".
      return in(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (must_encode(c, set)) {
    out += '%';
    // Uppercase hex: a space becomes "%20", byte 0xC3 becomes "%C3".
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, so "%41" gives 'A' while a lone "%" or
    // "%zz" stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// --- IPv4 ---

// Values saturate at 2^32: anything that large fails every range check the same way, and
// saturating keeps "999999999999999999999" from wrapping into a valid address.
constexpr uint64_t kIpv4Saturated = uint64_t{1} << 32;

std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex and a leading "0" selects octal: "0x1F" gives 31, "017" gives 15, and
  // "0x" alone gives 0 because the loop reads nothing.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : s) {
    bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!ok) return std::nullopt;
    // Clamped to 2^32 after each digit, so long inputs cannot overflow 64 bits.
    value = std::min(value * radix + hex_value(c), kIpv4Saturated);
  }
  return value;
}

// Keeps empty parts and always returns at least one, so "a..b." gives "a", "", "b", "" and callers
// may call back() at once.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

// Hosts such as "foo.0x1" or "a.123" must go to the IPv4 parser (and usually fail there),
// so that no domain can be mistaken for an address by a different resolver.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is ignored, so "a.1." is judged by "1"; a lone empty part ("" or nothing but
  // dots stripped to one) is no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // A label of decimal digits counts however long it is, so "a.99999999999" goes to parse_ipv4 and
  // fails there instead of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == last.npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> n = parse_ipv4_number(part);
    if (!n) return error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every number but the last must fit one byte.
    if (numbers[i] > 255) return error("invalid IPv4 address");
  }
  // The last number fills all the bytes the earlier ones left over.
  uint64_t address = numbers.back();
  if (address >= uint64_t{1} << (8 * (5 - numbers.size()))) return error("invalid IPv4 address");
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// --- IPv6 ---

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view s) {
  // Zero-initialised, so the pieces "::" stands for are zero without further work.
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  // Index of the piece where "::" appeared, moved to the end once all pieces are read.
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : kEof; };

  if (at(p) == ':') {
    // A single leading colon is an error; only "::" may start the address.
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is an error.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits per piece; a fifth is neither ':' nor the end and fails below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded dotted IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits just read as hex were the first decimal number of a dotted address, so they are
      // read again.
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int number = -1;
        while (is_digit(at(p))) {
          // A number that has already read a 0 may take no more digits, so "01" fails while "0"
          // passes.
          if (number == 0) return std::nullopt;  // no leading zeros
          number = (number < 0 ? 0 : number * 10) + (at(p) - '0');
          if (number > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // The dotted part must hold exactly four numbers and end the input.
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon fails; a trailing "::" is handled at the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; the gap stays zero.
    size_t swaps = piece - *compress;
    // Swaps from the back. For "1::2" the pieces read are 1 and, after the gap, 2; the 2 moves to
    // index 7, giving 1,0,0,0,0,0,0,2.
    for (size_t i = 7; i != 0 && swaps > 0; --i, --swaps) {
      std::swap(address[i], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    // Without "::" there must be exactly eight pieces.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& address) {
  // Only the first of the longest runs of two or more zero pieces becomes "::".
  size_t compress = 8, best = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      // At index 0 no earlier piece has written a colon, so both are added. Elsewhere the previous
      // piece's colon makes the second: 1,0,0,0,0,0,0,2 becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool started = false;
    // Leading zeros are dropped but the last digit is always written, lowercase, so 0 gives "0"
    // and 0x00AB gives "ab".
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Domains ---

const UIDNA* idna() {
  // Opened once and never closed: parse_url may still run on another thread while static
  // objects are being destroyed at exit. A UTS #46 object is immutable, so sharing it is safe.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) {
      uidna_close(opened);
      // A failed open leaves the result null for the whole run, and domain_to_ascii reports
      // international names as unsupported.
      return static_cast<UIDNA*>(nullptr);
    }
    return opened;
  }();
  return instance;
}

// An ASCII name without punycode labels only needs lowercasing, so the common case skips ICU.
bool maps_to_itself(std::string_view domain) {
  for (char c : domain) {
    // Any non-ASCII byte, or any label starting "xn--" in any case, needs ICU mapping and
    // checking.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) return false;
  }
  return true;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // The fast path: "Example.COM" becomes "example.com".
  if (maps_to_itself(domain)) return lowercase(domain);
  const UIDNA* uts46 = idna();
  if (uts46 == nullptr) return error("international domain names are not supported");
  // A first guess at the buffer size; on overflow ICU reports the length it needs, and the call is
  // repeated with a buffer of that size.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length =
      uidna_nameToASCII_UTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(length);
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(uts46, domain.data(), static_cast<int32_t>(domain.size()),
                                    out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  // Browsers check neither DNS lengths nor hyphen placement, so ICU's reports of those are
  // not failures here.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Any other error ICU records fails the host, and so does an empty result.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) {
    return error("invalid international domain name");
  }
  out.resize(length);
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  // Checked after mapping, so a control byte, space, DEL or one of these separators is refused
  // even when it came in percent-encoded.
  return c <= 0x20 || c == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

Result<std::string> parse_host(std::string_view input) {
  // Expects a non-empty input, which parse_url ensures. A bracketed host is parsed as IPv6 and
  // written back in brackets in shortest form.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return error("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return error("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  // Decoding comes before mapping, so "%41.com" is mapped as "A.com" and ends as "a.com".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return error("forbidden character in host");
    }
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Path ---

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  // Dots that came in percent-encoded count too, in either case of hex digit.
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A backslash ends a segment just as '/' does.
bool ends_segment(int c) { return c == kEof || c == '/' || c == '\\' || c == '?' || c == '#'; }

}  // namespace

// Writes the parts back as parse_url produced them; QtWindow::navigate accepts an address only
// when this text equals its input. An "@" appears only when there is a username or password.
std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (port) out += ':' + std::to_string(*port);
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view input) {
  // Text cut from a program's output often carries stray whitespace and line breaks.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  s.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  const size_t n = s.size();
  auto at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : kEof; };

  Url url;
  size_t p = 0;
  if (!is_alpha(at(0))) return error("relative URL without a base");
  while (is_alpha(at(p)) || is_digit(at(p)) || at(p) == '+' || at(p) == '-' || at(p) == '.') ++p;
  if (at(p) != ':') return error("relative URL without a base");
  url.scheme = lowercase(std::string_view(s).substr(0, p));
  // Any other scheme is refused, so only http and https addresses leave this parser.
  if (url.scheme != "http" && url.scheme != "https") return error("unsupported scheme");
  ++p;

  // Any run of slashes and backslashes, even none, leads to the authority.
  while (at(p) == '/' || at(p) == '\\') ++p;
  size_t authority_end = p;
  while (!ends_segment(at(authority_end))) ++authority_end;
  std::string_view authority = std::string_view(s).substr(p, authority_end - p);

  // Credentials end at the last "@"; the first ":" in them starts the password.
  std::string_view host_and_port = authority;
  if (size_t last_at = authority.rfind('@'); last_at != authority.npos) {
    std::string_view userinfo = authority.substr(0, last_at);
    host_and_port = authority.substr(last_at + 1);
    // Without a ':' the whole userinfo is the username and the password stays empty.
    size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != userinfo.npos) {
      url.password = encode(userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    }
  }

  // A ":" inside brackets belongs to an IPv6 address, not to the port.
  size_t port_colon = host_and_port.npos;
  bool in_brackets = false;
  for (size_t i = 0; i < host_and_port.size(); ++i) {
    char c = host_and_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host_text = host_and_port.substr(0, port_colon);
  if (host_text.empty()) return error("empty host");
  auto host = parse_host(host_text);
  if (!host) return host.error();
  url.host = std::move(*host);

  if (port_colon != host_and_port.npos) {
    std::string_view digits = host_and_port.substr(port_colon + 1);
    uint32_t port = 0;
    for (char c : digits) {
      if (!is_digit(c)) return error("invalid port number");
      // Clamped at 65536 after each digit, so a long run of digits fails the check below instead
      // of wrapping.
      port = std::min<uint32_t>(port * 10 + (c - '0'), 0x10000);
    }
    if (port > 0xffff) return error("invalid port number");
    uint16_t default_port = url.scheme == "http" ? 80 : 443;
    if (!digits.empty() && port != default_port) url.port = static_cast<uint16_t>(port);
  }

  // Path: segments are resolved as they are read, so "/a/b/../c" never holds "b".
  p = authority_end;
  // One slash after the authority belongs to the path's form, not to its first segment.
  if (at(p) == '/' || at(p) == '\\') ++p;
  std::vector<std::string> segments;
  std::string buffer;
  for (;; ++p) {
    int c = at(p);
    if (!ends_segment(c)) {
      append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
      continue;
    }
    bool slash = c == '/' || c == '\\';
    // ".." drops the previous segment. At the end of the path it also leaves an empty segment, so
    // "/a/b/.." becomes "/a/".
    if (is_double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash) segments.emplace_back();
    } else {
      // Empty segments are kept, so "/a//b" stays "/a//b".
      segments.push_back(std::move(buffer));
    }
    buffer.clear();
    if (!slash) break;
  }
  for (const std::string& segment : segments) url.path += '/' + segment;

  if (at(p) == '?') {
    // The query runs from after '?' to the first '#' after it, or to the end; the special-query
    // set also encodes "'".
    size_t hash = s.find('#', p);
    url.query = encode(std::string_view(s).substr(p + 1, hash == s.npos ? s.npos : hash - p - 1),
                       EncodeSet::kSpecialQuery);
    p = hash == s.npos ? n : hash;
  }
  // The fragment is everything after '#', with any later '#' kept as it is.
  if (at(p) == '#') url.fragment = encode(std::string_view(s).substr(p + 1), EncodeSet::kFragment);
  return url;
}

}  // namespace bx
