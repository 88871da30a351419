/*
 * Parses and prints semantic versions. parse_semver first splits off the build metadata at the
 * first "+" and then the pre-release at the first "-" before it, checking each through
 * parse_identifiers. It then reads the three dot-separated numbers with parse_number, which
 * rejects empty, non-digit, leading-zero and 64-bit overflowing values. to_string rebuilds the
 * text from the fields.
 */
#include "context/semver.h"

#include <limits>

namespace bx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Result<uint64_t> parse_number(std::string_view digits, const char* what) {
  if (digits.empty()) return error(std::string("empty ") + what + " version number");
  if (!all_digits(digits)) {
    return error(std::string("invalid ") + what + " version number " + quoted(digits));
  }
  // "0" alone is accepted, while "01" is refused.
  if (digits.size() > 1 && digits[0] == '0') {
    return error(std::string(what) + " version number " + quoted(digits) + " has a leading zero");
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    // This tests value * 10 + d > kMax without overflowing. For "18446744073709551616", value
    // 1844674407370955161 with d = 6 exceeds (kMax - 6) / 10 = 1844674407370955160 and fails,
    // while d = 5 gives a bound of 1844674407370955161 and passes at exactly kMax.
    if (value > (kMax - d) / 10) {
      return error(std::string(what) + " version number " + quoted(digits) + " is too large");
    }
    value = value * 10 + d;
  }
  return value;
}

// Splits `part` at dots and checks each identifier; numeric identifiers of a pre-release must not
// carry leading zeros, those of build metadata may.
Result<std::vector<std::string>> parse_identifiers(std::string_view part, bool pre_release) {
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = part.find('.', start);
    std::string_view id =
        part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty part, a leading or trailing dot and two adjacent dots: "rc..1" meets an
    // empty identifier between the dots.
    if (id.empty()) return error(std::string("empty ") + what + " identifier");
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return error(std::string("invalid character in ") + what + " identifier " + quoted(id));
      }
    }
    // Only all-digit pre-release identifiers are held to this rule: "01" fails, while "0a" and
    // build metadata "01" pass.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return error(std::string("numeric pre-release identifier ") + quoted(id) +
                   " has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semver(std::string_view text) {
  if (text.empty()) return error("empty version text");
  SemanticVersion v;

  // The core holds no "-" or "+", so the first "+" ends everything before the build metadata
  // and the first "-" before it starts the pre-release.
  std::string_view rest = text;
  // "1.2.3-rc.1+exp.sha" stores build "exp.sha" as raw text. It then reads pre-release ["rc", "1"]
  // from "1.2.3-rc.1", leaving "1.2.3" for the numbers. A "-" inside the pre-release, as in
  // "1.0.0-x-y", stays part of the identifier "x-y".
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return build.error();
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return pre.error();
    v.pre_release = std::move(pre.value());
    rest = rest.substr(0, dash);
  }

  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return error("expected three dot-separated numbers in " + quoted(text));
    }
    auto n = parse_number(rest.substr(0, dot), names[i]);
    if (!n) return n.error();
    *fields[i] = n.value();
    if (!last) rest = rest.substr(dot + 1);
  }
  return v;
}

// The pre-release identifiers are rejoined with "-" before the first and "." between the others.
// The build text is appended unchanged, so a parsed version prints back as its input.
std::string to_string(const SemanticVersion& version) {
  std::string out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.patch);
  for (size_t i = 0; i < version.pre_release.size(); ++i) {
    out += i == 0 ? "-" : ".";
    out += version.pre_release[i];
  }
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

}  // namespace bx
