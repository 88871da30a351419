/*
 * Decodes standard-alphabet base64 into bytes and refuses every input that is not the one
 * canonical spelling of its value. The check runs in three steps: "=" padding, then the length,
 * then a bit accumulator that turns each group of four characters into three bytes and demands
 * that the leftover bits at the end are zero.
 */
#include "platform/base64.h"

#include <cstdint>

namespace bx {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 0) {
    // With padding present, the padded text must be a whole number of four-character groups and
    // hold at most two "=".
    if (padding > 2 || text.size() % 4 != 0) return error("invalid base64 padding");
    text.remove_suffix(padding);
    // "xx==" stands for one byte and "xxx=" for two; "x===" was refused above.
    if ((text.size() % 4) + padding != 4) return error("invalid base64 padding");
  }
  // One leftover character carries only 6 bits, too few for a byte; for example "QUJDR" is refused
  // here.
  if (text.size() % 4 == 1) return error("invalid base64 length");

  std::string out;
  // Each full group gives 3 bytes, and a final partial group of 2 or 3 characters gives at most 2
  // more.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = sextet(text[i]);
    if (v < 0) return error("invalid base64 character at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      // Masking keeps only the bits not yet emitted, so the accumulator stays below 2^14. Example
      // "QQ": 16 then 16, acc 1040, bits 12, byte (1040>>4)=65, acc 0.
      acc &= (1u << bits) - 1;
    }
  }
  // Any unused low bits left by a partial group must be zero; "QR" leaves acc 1 and is refused,
  // while "QQ" is accepted.
  if (acc != 0) return error("invalid base64: trailing bits are not zero");
  return out;
}

}  // namespace bx
