// Version numbers in the form that package details carry: major.minor.patch with optional
// pre-release identifiers and build metadata, read strictly (no "v" prefix, no white space).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace bx {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // The dot-separated identifiers after "-", each already checked; empty when there is none.
  std::vector<std::string> pre_release;
  // The text after "+", its identifiers already checked; empty when there is none.
  std::string build;

  bool operator==(const SemanticVersion&) const = default;
};

// Accepts exactly the texts that semantic versioning 2.0.0 allows, with each of the three numbers
// fitting in 64 bits; anything else gives a text that names the offending part.
Result<SemanticVersion> parse_semver(std::string_view text);

// The canonical text of a version; parse_semver(to_string(v)) gives v back.
std::string to_string(const SemanticVersion& version);

}  // namespace bx
