// Base64 with the standard alphabet (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace bx {

// Decodes text in the standard alphabet, with or without its "=" padding. Only the canonical
// encoding is accepted: no white space, no character outside the alphabet, padding only to a
// whole group of four, and the unused low bits of the last character zero. Keys and signatures
// are compared byte for byte later, so two spellings of one value would only hide damage.
Result<std::string> base64_decode(std::string_view text);

}  // namespace bx
