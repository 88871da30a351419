// The tray pictures as files and as pixels, and the default window icon.
#include "context/icons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "context/tools/tray_pictures.h"
#include "platform/png.h"
#include "tests/context/png_bytes.h"

namespace bx {
namespace {

// Expected facts for one tray picture: grey is the value of R, G and B in every lit pixel,
// full_alpha is the alpha of pixels wholly inside the ring, and the two sizes are byte counts of
// the whole file and of the IDAT chunk data.
struct TrayCase {
  const char* name;
  std::span<const uint8_t> file;
  uint8_t grey;
  int full_alpha;
  size_t file_size;
  size_t idat_size;
};

std::vector<TrayCase> tray_cases() {
  return {{"running", TRAY_ICON_FRPC_RUNNING, 0x60, 255, 308, 251},
          {"stopped", TRAY_ICON_FRPC_STOPPED, 0x2b, 115, 302, 245}};
}

// On a failed decode this records a non-fatal failure and returns an empty Image, so the callers'
// size assertions stop the test before any pixel is read.
Image decode_or_fail(std::span<const uint8_t> file) {
  Result<Image> image = decode_png(file);
  EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().text);
  return image.ok() ? image.value() : Image{};
}

// Assumes 32 pixels per row and 4 bytes per pixel, with alpha as the fourth byte. For example, (4,
// 16) reads index (16·32+4)·4+3 = 2067.
int alpha_at(const Image& image, int x, int y) { return image.rgba[(y * 32 + x) * 4 + 3]; }

// The ring is centred on pixel (16, 16), whose centre is the point (16.5, 16.5).
double nearest_distance(int x, int y) {
  // On each axis the largest of the three terms is how far the centre 16.5 lies outside the
  // pixel's span [x, x+1], or 0 when it lies inside. For x = 4 the terms are −12.5, 0 and 11.5,
  // giving 11.5.
  double dx = std::max({x - 16.5, 0.0, 16.5 - (x + 1)});
  double dy = std::max({y - 16.5, 0.0, 16.5 - (y + 1)});
  return std::hypot(dx, dy);
}
// On each axis this takes the pixel edge farther from 16.5. For x = 4 that is max(12.5, 11.5) =
// 12.5, so the pixel (4, 16) reaches from 11.5 to 12.5.
double farthest_distance(int x, int y) {
  double dx = std::max(std::abs(x - 16.5), std::abs(x + 1 - 16.5));
  double dy = std::max(std::abs(y - 16.5), std::abs(y + 1 - 16.5));
  return std::hypot(dx, dy);
}

TEST(TrayPictures, AreMinimalRgbaPngFiles) {
  for (const TrayCase& c : tray_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.file.size(), c.file_size);
    // parse_chunks gives nothing for a file that is not a well-formed chunk sequence, and the
    // assertion stops here in that case.
    auto chunks = test::parse_chunks(c.file);
    ASSERT_TRUE(chunks.has_value());
    std::vector<std::string> types;
    for (const test::PngChunk& chunk : *chunks) {
      types.push_back(chunk.type);
      EXPECT_TRUE(chunk.crc_ok) << chunk.type;
    }
    // Exactly these three chunks in this order means no palette, gamma, text or other extra chunk
    // is stored.
    ASSERT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

    const std::vector<uint8_t>& ihdr = (*chunks)[0].data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(test::read_u32(&ihdr[0]), 32u);
    EXPECT_EQ(test::read_u32(&ihdr[4]), 32u);
    // These five header bytes are bit depth 8, colour type 6 (RGBA), compression 0, filter 0 and
    // no interlace.
    EXPECT_EQ(std::vector<uint8_t>(ihdr.begin() + 8, ihdr.end()),
              (std::vector<uint8_t>{8, 6, 0, 0, 0}));
    EXPECT_EQ((*chunks)[1].data.size(), c.idat_size);
    EXPECT_TRUE((*chunks)[2].data.empty());

    auto raw = test::inflate_all((*chunks)[1].data);
    ASSERT_TRUE(raw.has_value());
    // Each of the 32 rows is one filter byte followed by 32·4 pixel bytes, which gives 32·129 =
    // 4128 bytes.
    ASSERT_EQ(raw->size(), 32u * (1 + 32 * 4));
    Image image = decode_or_fail(c.file);
    ASSERT_EQ(image.rgba.size(), 32u * 32 * 4);
    for (size_t row = 0; row < 32; ++row) {
      const uint8_t* line = raw->data() + row * (1 + 32 * 4);
      EXPECT_EQ(line[0], 0) << "filter of row " << row;
      // With filter 0 the stored bytes are the pixels themselves.
      EXPECT_TRUE(std::equal(line + 1, line + 1 + 32 * 4, image.rgba.data() + row * 32 * 4))
          << "row " << row;
    }
  }
}

TEST(TrayPictures, ShowTheRingWithItsHoleAndColour) {
  for (const TrayCase& c : tray_cases()) {
    SCOPED_TRACE(c.name);
    Image image = decode_or_fail(c.file);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    ASSERT_EQ(image.rgba.size(), 32u * 32 * 4);

    int max_alpha = 0, lit = 0;
    double area = 0;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        const uint8_t* p = &image.rgba[(y * 32 + x) * 4];
        int a = p[3];
        if (farthest_distance(x, y) <= 8.0 || nearest_distance(x, y) >= 12.5) {
          EXPECT_EQ(a, 0) << "pixel off the ring (" << x << ", " << y << ")";
        }
        // Pixels that straddle either circle fall into neither test; only the symmetry, colour and
        // area checks constrain them. For example, (4, 16) spans 11.5 to 12.5 and so lies wholly
        // inside the ring.
        if (nearest_distance(x, y) >= 8.0 && farthest_distance(x, y) <= 12.5) {
          EXPECT_EQ(a, c.full_alpha) << "pixel inside the ring (" << x << ", " << y << ")";
        }
        if (a > 0) {
          EXPECT_EQ(p[0], c.grey);
          EXPECT_EQ(p[1], c.grey);
          EXPECT_EQ(p[2], c.grey);
          ++lit;
        }
        max_alpha = std::max(max_alpha, a);
        // Each pixel counts as its fraction of full alpha, so edge pixels add partial area and the
        // sum approximates the ring's area in pixels.
        area += static_cast<double>(a) / c.full_alpha;
        // Mirror images across the centre pixel's axes and its diagonal are the same picture.
        if (x >= 1) {
          // Column x mirrors to 32−x about the centre 16.5 (4 ↔ 28). Column 0 is skipped because
          // its mirror, column 32, is outside the image.
          EXPECT_EQ(a, alpha_at(image, 32 - x, y)) << x << ", " << y;
        }
        // Swapping x and y checks mirroring across the diagonal.
        EXPECT_EQ(a, alpha_at(image, y, x)) << x << ", " << y;
      }
    }
    EXPECT_EQ(alpha_at(image, 16, 16), 0);
    EXPECT_EQ(alpha_at(image, 4, 16), c.full_alpha);
    EXPECT_EQ(alpha_at(image, 3, 16), 0);
    EXPECT_EQ(alpha_at(image, 28, 16), c.full_alpha);
    EXPECT_EQ(alpha_at(image, 29, 16), 0);
    EXPECT_EQ(max_alpha, c.full_alpha);
    // 340 is the number of pixels with any alpha, counting partly covered edge pixels.
    EXPECT_EQ(lit, 340);
    // π (12.5² − 8²) ≈ 289.8
    EXPECT_NEAR(area, 290.0, 1.5);
  }
}

// The files are kept as they were once compressed; whatever zlib built them, they must hold
// exactly the ring that the drawing tool draws today.
TEST(TrayPictures, StoredFilesHoldExactlyTheDrawnRing) {
  struct Case {
    const char* name;
    std::span<const uint8_t> file;
    std::vector<uint8_t> drawn;
  };
  // The drawing tool returns raw RGBA bytes, compared here byte for byte with the decoded file.
  const Case cases[] = {{"running", TRAY_ICON_FRPC_RUNNING, tray_pictures::running()},
                        {"stopped", TRAY_ICON_FRPC_STOPPED, tray_pictures::stopped()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = decode_or_fail(c.file);
    ASSERT_EQ(image.width, 32u);
    ASSERT_EQ(image.height, 32u);
    ASSERT_EQ(image.rgba.size(), c.drawn.size());
    int wrong = 0;
    for (size_t i = 0; i < c.drawn.size(); ++i) {
      if (image.rgba[i] == c.drawn[i]) continue;
      // Every difference is counted, but only the first five are reported, to keep the output
      // short.
      if (++wrong <= 5) {
        // i/4 is the pixel index, so %32 gives the column and /32 the row; i%4 is the channel.
        ADD_FAILURE() << "pixel (" << i / 4 % 32 << ", " << i / 4 / 32 << ") channel " << i % 4
                      << ": stored " << int{image.rgba[i]} << ", drawn " << int{c.drawn[i]};
      }
    }
    EXPECT_EQ(wrong, 0) << "values that differ from the drawing";
  }
}

TEST(TrayPictures, StoppedIsTheRunningRingDimmed) {
  Image running = decode_or_fail(TRAY_ICON_FRPC_RUNNING);
  Image stopped = decode_or_fail(TRAY_ICON_FRPC_STOPPED);
  ASSERT_EQ(running.rgba.size(), 32u * 32 * 4);
  ASSERT_EQ(stopped.rgba.size(), 32u * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Each stopped alpha is the running alpha scaled by 115/255, allowing 1 for rounding. For
      // example, 255 becomes 115, the stopped picture's full_alpha.
      double expected = alpha_at(running, x, y) * 115.0 / 255.0;
      EXPECT_LE(std::abs(alpha_at(stopped, x, y) - expected), 1.0) << x << ", " << y;
    }
  }
}

TEST(DefaultWindowIcon, IsABlueRoundedSquareWithAWhiteRing) {
  // 4096 = 32 × 32 pixels × 4 bytes.
  static_assert(DEFAULT_WINDOW_ICON.size() == 4096);
  static_assert(DEFAULT_WINDOW_ICON_WIDTH * DEFAULT_WINDOW_ICON_HEIGHT * 4 == 4096);
  // Returns the RGBA bytes of (x, y) in a row-major image 32 pixels wide.
  auto px = [](int x, int y) { return &DEFAULT_WINDOW_ICON[(y * 32 + x) * 4]; };

  // Outside the square only the faint halo: nothing above alpha 4, the far corners empty.
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The outer three pixels on every side lie outside the square.
      if (x < 3 || x > 28 || y < 3 || y > 28) {
        EXPECT_LE(px(x, y)[3], 4) << x << ", " << y;
      }
    }
  }
  // The four corners must be exactly zero, which is stricter than the halo bound above.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0);
  for (auto [x, y] : {std::pair{2, 16}, {16, 2}, {29, 16}, {16, 29}}) {
    EXPECT_GE(px(x, y)[3], 1) << "halo at " << x << ", " << y;
  }

  // Inside: opaque blue, darker at the top than at the bottom.
  const uint8_t* top = px(16, 5);
  const uint8_t* bottom = px(16, 26);
  // Blue dominates in each of these pixels: blue above green, and green above red.
  for (const uint8_t* p : {top, bottom, px(16, 16), px(6, 16)}) {
    EXPECT_EQ(p[3], 255);
    EXPECT_GT(p[2], p[1]);
    EXPECT_GT(p[1], p[0]);
  }
  // The channel sums compare brightness, so the top must be darker than the bottom.
  EXPECT_LT(top[0] + top[1] + top[2], bottom[0] + bottom[1] + bottom[2]);
  // The blue values need only come within 30 of these levels, so a small change to the gradient
  // still passes.
  EXPECT_NEAR(top[2], 0xa1, 30);
  EXPECT_NEAR(bottom[2], 0xf4, 30);

  // The ring: pixels wholly between radius 5.5 and 9 of the image centre are white.
  for (auto [x, y] : {std::pair{23, 16}, {8, 16}, {16, 23}, {16, 8}, {21, 21}, {10, 10}}) {
    // White means all four channels are 255, alpha included.
    const uint8_t* p = px(x, y);
    EXPECT_EQ(p[0], 255) << x << ", " << y;
    EXPECT_EQ(p[1], 255) << x << ", " << y;
    EXPECT_EQ(p[2], 255) << x << ", " << y;
    EXPECT_EQ(p[3], 255) << x << ", " << y;
  }
}

}  // namespace
}  // namespace bx
