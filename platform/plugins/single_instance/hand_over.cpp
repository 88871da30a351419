/*
 * Builds and parses the framed hand-over message. encode writes the magic line, a big-endian
 * count, and then each length-prefixed string, refusing a NUL byte, more than kMaxArgs arguments
 * or a total over kMaxMessageBytes. hand_over_message falls back from all arguments, to the
 * working directory alone, to an empty hand-over, so a launch always has a message to send. decode
 * checks the same limits and rejects any trailing bytes.
 */
#include "platform/plugins/single_instance/hand_over.h"

#include <cstdint>

#include "platform/result.h"

namespace bx::single_instance {
namespace {

constexpr std::string_view kMagic = "bx-hand-over/1\n";
constexpr size_t kMaxArgs = 4096;

// Most significant byte first: 0x00010203 becomes the bytes 00 01 02 03.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

bool take_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  in.remove_prefix(4);
  return true;
}

Result<std::string> encode(const HandOver& h) {
  if (h.args.size() > kMaxArgs) return error("too many arguments to hand over");
  std::string out(kMagic);
  // The count includes the working directory, so two arguments give 3.
  put_u32(out, static_cast<uint32_t>(h.args.size() + 1));
  auto add = [&out](const std::string& s) {
    if (s.find('\0') != std::string::npos) return false;
    // The total counts the 4-byte length prefix as well as the string itself.
    if (s.size() > kMaxMessageBytes || out.size() + 4 + s.size() > kMaxMessageBytes) return false;
    put_u32(out, static_cast<uint32_t>(s.size()));
    out += s;
    return true;
  };
  if (!add(h.cwd)) return error("the working directory cannot be handed over");
  for (const auto& a : h.args) {
    if (!add(a)) return error("the arguments cannot be handed over (too long or with a NUL byte)");
  }
  return out;
}

}  // namespace

std::string hand_over_message(const HandOver& mine) {
  if (auto whole = encode(mine)) return *whole;
  if (auto bare = encode(HandOver{mine.cwd, {}})) return *bare;
  // An empty working directory with no arguments always fits the limits, so value() cannot fail
  // here.
  return encode(HandOver{}).value();
}

std::optional<HandOver> decode(std::string_view in) {
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  uint32_t count = 0;
  // A count of 0 would carry no working directory, so it is refused like a count over the limit.
  if (!take_u32(in, count) || count == 0 || count > kMaxArgs + 1) return std::nullopt;
  HandOver h;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    if (!take_u32(in, len) || len > in.size()) return std::nullopt;
    std::string_view s = in.substr(0, len);
    if (s.find('\0') != std::string_view::npos) return std::nullopt;
    in.remove_prefix(len);
    if (i == 0) {
      h.cwd = std::string(s);
    } else {
      h.args.emplace_back(s);
    }
  }
  // Any bytes after the last string make the whole message invalid.
  if (!in.empty()) return std::nullopt;
  return h;
}

}  // namespace bx::single_instance
