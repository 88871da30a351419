/*
 * Checks, repairs and trims UTF-8 text held in string views, with no state shared between calls.
 * sequence_length is the common test: it accepts only well-formed sequences, so overlong forms,
 * surrogates and values above U+10FFFF fail. is_valid_utf8 calls it after an ASCII fast path.
 * lossy_utf8 falls back on invalid_length to learn how many bytes one U+FFFD replaces.
 * trim_unicode_whitespace decodes only characters that pass it, at either end. Trimmed results are
 * subviews of the input, so they live only as long as the caller's text.
 */
#include "platform/text.h"

#include <cstdint>
#include <cstring>

namespace bx {
namespace {

// Length of the well-formed UTF-8 sequence at p (Unicode table 3-7), or 0.
size_t sequence_length(const unsigned char* p, size_t left) {
  // Bytes below 0x80 stand alone; 0x80 to 0xC1 and 0xF5 and above can never start a sequence and
  // fall through to 0.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Each continuation byte must lie within [lo, hi] and inside the buffer, so a sequence cut off
  // by the end of the input counts as ill-formed rather than being read past the end.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed ranges after E0, ED, F0 and F4 shut out overlong three-byte forms, surrogates,
  // overlong four-byte forms and values above U+10FFFF.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length of the maximal ill-formed prefix at p, for replacement by one U+FFFD.
size_t invalid_length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  // want is the length the lead byte announces; n grows only while each next byte lies in the
  // range sequence_length would accept. For example, E1 80 41 gives 2, so one U+FFFD replaces the
  // first two bytes and 41 is kept; E0 80 gives 1, because 80 is below A0, so each byte gets its
  // own U+FFFD.
  size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  // Lead bytes above F4 can start no sequence, so they are replaced on their own.
  if (c > 0xF4) return 1;
  size_t n = 1;
  while (n < want && n < left) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (p[n] < lo || p[n] > hi) break;
    ++n;
  }
  return n;
}

// Has the top bit of each of eight bytes set, so any non-ASCII byte in a 64-bit word leaves a
// nonzero AND.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    // Agent output is mostly ASCII: skip sixteen bytes at a time while no high bit is set.
    while (left >= 16) {
      uint64_t a, b;
      // memcpy makes the loads safe at any alignment; a and b together cover sixteen bytes.
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if ((a | b) & kHighBits) break;
      p += 16;
      left -= 16;
    }
    if (left == 0) break;
    // Repeats the ASCII test one byte at a time for the tail under sixteen bytes and for the bytes
    // just before a non-ASCII one.
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    size_t n = sequence_length(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    size_t n = sequence_length(p, left);
    if (n > 0) {
      // A well-formed sequence is copied as it is, so valid input comes out byte for byte
      // unchanged.
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      n = invalid_length(p, left);
      // Three bytes, the UTF-8 form of U+FFFD; n from invalid_length is at least 1, so the loop
      // always advances.
      out.append("\xEF\xBF\xBD");
    }
    p += n;
    left -= n;
  }
  return out;
}

namespace {

bool is_white_space(uint32_t cp) {
  // A fixed list of code points; cp is a decoded scalar value, never a raw byte.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Expects i and n to mark one sequence that sequence_length accepted; the lead byte keeps 7, 5, 4
// or 3 payload bits and each continuation byte 6.
uint32_t decode_at(std::string_view s, size_t i, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  switch (n) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
             (p[3] & 0x3Fu);
  }
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Front: decode forwards.
  for (;;) {
    if (text.empty()) return text;
    size_t n = sequence_length(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // A character that is not well-formed stops the trim like any non-space, so broken bytes at
    // the front are kept.
    if (n == 0 || !is_white_space(decode_at(text, 0, n))) break;
    text.remove_prefix(n);
  }
  // Back: find the start of the last character.
  for (;;) {
    if (text.empty()) return text;
    size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, since no sequence is longer than four
    // bytes.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           text.size() - start < 4) {
      --start;
    }
    size_t n = text.size() - start;
    // The candidate must be exactly one well-formed sequence ending at the last byte. For C2 A0
    // (U+00A0) at the end, start moves back one byte, n is 2, the decoded value is whitespace, and
    // two bytes are removed.
    if (sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + start, n) != n ||
        !is_white_space(decode_at(text, start, n))) {
      break;
    }
    text.remove_suffix(n);
  }
  return text;
}

namespace {

constexpr std::string_view kBlanks = " \t";

}  // namespace

// Both keep the view inside the text, also when nothing is left, so that where the rest starts
// can be told from it.
std::string_view trim_blanks_start(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  // When the text is all blanks, substr(size) gives an empty view at the text's end.
  return text.substr(first == std::string_view::npos ? text.size() : first);
}

std::string_view trim_blanks_end(std::string_view text) {
  size_t last = text.find_last_not_of(kBlanks);
  // When the text is all blanks, the empty view stays at the start.
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

}  // namespace bx
