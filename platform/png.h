#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.h"

namespace bx {

// Straight (not premultiplied) RGBA pixels, rows from top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG file of any colour type into 8-bit RGBA.
Result<Image> decode_png(std::span<const uint8_t> bytes);

}  // namespace bx
