// The pixels of the two tray pictures: a ring, opaque for a running agent and dimmed for a stopped
// one. The PNG files kept in context/ hold exactly these pixels; draw_tray_pictures writes them
// and the tests compare the stored files with this drawing.
#pragma once

#include <cstdint>
#include <vector>

namespace bx::tray_pictures {

inline constexpr int kSize = 32;

// Pixel (x, y) covers the square [x, x+1) × [y, y+1); the ring is centred on pixel (16, 16), that
// is on the point (16.5, 16.5), so that with an outer radius of 12.5 it spans pixels 4 to 28.
// Coverage comes from a 4 × 4 grid of samples per pixel. In units of 1/8 pixel every sample sits
// at odd offsets from the centre, so no sample lies exactly on either circle and the integer test
// below is exact.
inline constexpr int kRingGrid = 4;
inline constexpr int kRingCentre8 = 132;       // 16.5 px
inline constexpr int kRingOuter2 = 100 * 100;  // (12.5 px)², in (1/8 px)²
inline constexpr int kRingInner2 = 64 * 64;    // (8 px)²

inline int ring_samples(int x, int y) {
  int covered = 0;
  for (int j = 0; j < kRingGrid; ++j) {
    for (int i = 0; i < kRingGrid; ++i) {
      int dx = 8 * x + 2 * i + 1 - kRingCentre8;
      int dy = 8 * y + 2 * j + 1 - kRingCentre8;
      int d2 = dx * dx + dy * dy;
      if (d2 >= kRingInner2 && d2 <= kRingOuter2) ++covered;
    }
  }
  return covered;
}

// One RGBA row-major picture; transparent pixels are (0, 0, 0, 0).
inline std::vector<uint8_t> ring(uint8_t grey, int full_alpha, bool truncate) {
  constexpr int samples = kRingGrid * kRingGrid;
  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int covered = ring_samples(x, y);
      // The opaque picture truncates and the dimmed one rounds: together with the deflate
      // settings of draw_tray_pictures this keeps both files at the byte sizes the tray has
      // always shipped (308 and 302 bytes). Either way each alpha is within one unit of
      // full × coverage.
      int alpha = truncate ? full_alpha * covered / samples
                           : (full_alpha * covered + samples / 2) / samples;
      if (alpha == 0) continue;
      uint8_t* p = &rgba[(y * kSize + x) * 4];
      p[0] = p[1] = p[2] = grey;
      p[3] = static_cast<uint8_t>(alpha);
    }
  }
  return rgba;
}

// #606060, opaque.
inline std::vector<uint8_t> running() { return ring(0x60, 255, true); }
// #2b2b2b at 115/255 of full opacity.
inline std::vector<uint8_t> stopped() { return ring(0x2b, 115, false); }

}  // namespace bx::tray_pictures
