// Parsing of absolute http and https URLs as a browser does it (the WHATWG URL Standard), with
// domain names mapped by ICU's UTS #46 processing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace bx {

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::string host;                     // serialized: ASCII domain, dotted IPv4, or "[v6]"
  std::optional<uint16_t> port;         // none when absent or the scheme's default
  std::string path;                     // serialized path, always starting with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The URL's serialization (what a browser shows as href).
  std::string href() const;
};

// Parses input (leading and trailing C0 controls and spaces are stripped, tabs and newlines
// removed, as the standard says). Schemes other than http and https are refused.
Result<Url> parse_url(std::string_view input);

}  // namespace bx
