// PNG decoding: every colour type to 8-bit RGBA, and damaged input refused with an error.
#include "platform/png.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "context/icons.h"
#include "tests/context/png_bytes.h"

namespace bx {
namespace {

using Bytes = std::vector<uint8_t>;

struct ConvertCase {
  const char* name;
  test::PngRecipe recipe;
  Bytes rgba;
};

TEST(DecodePng, ConvertsEveryColourTypeToRgba) {
  using test::png_recipe;
  // Worked examples: grey 1-bit 0b10100000 with width 3 reads bits 1, 0, 1 as 255, 0, 255, and the
  // spare bits are padding. The palette 2-bit byte gives indices 0 to 3, and tRNS {0, 128} sets
  // alpha only for the first two, the rest staying 255. Sub adds the pixel to the left (1+10 = 11)
  // and Up adds the pixel above. 16-bit samples keep their high byte.
  const ConvertCase cases[] = {
      {"grey 8-bit",
       png_recipe(3, 1, 8, 0, {0, 0x00, 0x7f, 0xff}),
       {0, 0, 0, 255, 0x7f, 0x7f, 0x7f, 255, 255, 255, 255, 255}},
      {"grey 1-bit",
       png_recipe(3, 1, 1, 0, {0, 0b10100000}),
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey 8-bit with a transparent level",
       png_recipe(2, 1, 8, 0, {0, 0x10, 0x20}).with_trns({0x00, 0x10}),
       {0x10, 0x10, 0x10, 0, 0x20, 0x20, 0x20, 255}},
      {"grey and alpha 8-bit",
       png_recipe(1, 2, 8, 4, {0, 0x40, 0x80, 0, 0xc0, 0x00}),
       {0x40, 0x40, 0x40, 0x80, 0xc0, 0xc0, 0xc0, 0x00}},
      {"grey 16-bit", png_recipe(1, 1, 16, 0, {0, 0xab, 0xcd}), {0xab, 0xab, 0xab, 255}},
      {"RGB 8-bit", png_recipe(2, 1, 8, 2, {0, 1, 2, 3, 4, 5, 6}), {1, 2, 3, 255, 4, 5, 6, 255}},
      {"RGB 8-bit with a transparent colour",
       png_recipe(2, 1, 8, 2, {0, 1, 2, 3, 4, 5, 6}).with_trns({0, 4, 0, 5, 0, 6}),
       {1, 2, 3, 255, 4, 5, 6, 0}},
      {"RGB 16-bit",
       png_recipe(1, 1, 16, 2, {0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc}),
       {0x12, 0x56, 0x9a, 255}},
      {"RGBA 16-bit",
       png_recipe(1, 1, 16, 6, {0, 0x11, 0, 0x22, 0, 0x33, 0, 0x44, 0}),
       {0x11, 0x22, 0x33, 0x44}},
      {"palette 2-bit with tRNS",
       png_recipe(4, 1, 2, 3, {0, 0b00011011})
           .with_plte({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120})
           .with_trns({0, 128}),
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255, 100, 110, 120, 255}},
      {"palette 8-bit",
       png_recipe(2, 1, 8, 3, {0, 1, 0}).with_plte({1, 2, 3, 4, 5, 6}),
       {4, 5, 6, 255, 1, 2, 3, 255}},
      {"RGBA with Sub and Up filters",
       png_recipe(2, 2, 8, 6, {1, 10, 20, 30, 40, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1}),
       {10, 20, 30, 40, 11, 21, 31, 41, 11, 21, 31, 41, 12, 22, 32, 42}},
      // Adam7 with 2 × 2 pixels: pass 1 holds (0, 0), pass 6 holds (1, 0), pass 7 the bottom row.
      {"interlaced RGB",
       png_recipe(2, 2, 8, 2, {0, 1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 4, 4, 4}).interlaced(),
       {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255}},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Image> image = decode_png(test::make_png(c.recipe));
    // A failed decode ends the test, because the next lines dereference the result.
    ASSERT_TRUE(image.ok()) << image.error().text;
    EXPECT_EQ(image->width, c.recipe.width);
    EXPECT_EQ(image->height, c.recipe.height);
    EXPECT_EQ(image->rgba, c.rgba);
  }
}

// Copies the tray file into a vector so that it can be cut or altered.
Bytes running() { return Bytes(TRAY_ICON_FRPC_RUNNING.begin(), TRAY_ICON_FRPC_RUNNING.end()); }

Bytes prefix(size_t n) {
  Bytes b = running();
  b.resize(n);
  return b;
}

// XOR with 0x55 always changes the byte.
Bytes flipped(size_t at) {
  Bytes b = running();
  b[at] ^= 0x55;
  return b;
}

struct BadCase {
  const char* name;
  Bytes bytes;
};

TEST(DecodePng, RefusesDamagedInput) {
  const size_t size = TRAY_ICON_FRPC_RUNNING.size();
  test::PngRecipe one_pixel = test::png_recipe(1, 1, 8, 6, {0, 1, 2, 3, 4});
  test::PngRecipe too_wide = one_pixel;
  too_wide.width = 5000;
  // One filter byte plus 5000·4 pixel bytes gives 20001 bytes, so the data is complete and only
  // the width can cause the refusal.
  too_wide.scanlines.assign(1 + 5000 * 4, 0);
  test::PngRecipe zero_width = one_pixel;
  zero_width.width = 0;
  test::PngRecipe short_rows = one_pixel;
  short_rows.height = 4;  // one row of data for four
  test::PngRecipe bad_filter = one_pixel;
  // Filter types run from 0 to 4, so 9 is unknown.
  bad_filter.scanlines[0] = 9;
  test::PngRecipe bad_depth = one_pixel;
  bad_depth.depth = 3;
  // Colour type 3 indexes a palette, and no PLTE chunk is given.
  test::PngRecipe palette_without_plte = test::png_recipe(1, 1, 8, 3, {0, 0});

  Bytes bad_zlib = test::make_png(one_pixel);
  {
    // Replace the IDAT payload by bytes that are no deflate stream, with a correct CRC.
    Bytes rebuilt(test::kPngSignature, test::kPngSignature + 8);
    // Each chunk is rewritten through put_chunk, which recomputes its CRC, so only the inflate
    // step can fail.
    auto chunks = test::parse_chunks(bad_zlib);
    ASSERT_TRUE(chunks.has_value());
    for (const test::PngChunk& chunk : *chunks) {
      test::put_chunk(
          rebuilt, chunk.type,
          chunk.type == "IDAT" ? Bytes{0x78, 0x9c, 0xff, 0xff, 0xff, 0xff} : chunk.data);
    }
    bad_zlib = rebuilt;
  }

  // Offsets in the tray file: 8 bytes of signature, and the IHDR chunk (12 + 13 bytes) ends at 33,
  // so prefix(33) stops just after the header. Byte 29 lies in the IHDR CRC, byte 100 lies in the
  // IDAT data, and size−12 drops the whole data-less IEND chunk.
  const BadCase cases[] = {
      {"empty", {}},
      {"text", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}},
      {"signature only", prefix(8)},
      {"cut inside the header", prefix(20)},
      {"cut after the header", prefix(33)},
      {"cut inside the pixel data", prefix(120)},
      {"cut before the end chunk", prefix(size - 12)},
      {"cut inside the end chunk", prefix(size - 3)},
      {"damaged signature", flipped(1)},
      {"damaged header CRC", flipped(29)},
      {"damaged pixel data", flipped(100)},
      {"pixel data that does not inflate", bad_zlib},
      {"wider than the limit", test::make_png(too_wide)},
      {"zero width", test::make_png(zero_width)},
      {"fewer rows than the header says", test::make_png(short_rows)},
      {"unknown row filter", test::make_png(bad_filter)},
      {"invalid bit depth", test::make_png(bad_depth)},
      {"palette picture without a palette", test::make_png(palette_without_plte)},
  };
  for (const BadCase& c : cases) {
    Result<Image> image = decode_png(c.bytes);
    EXPECT_FALSE(image.ok()) << c.name;
    // The error is read only on failure, where it must carry some text.
    if (!image.ok()) {
      EXPECT_FALSE(image.error().text.empty()) << c.name;
    }
  }
}

TEST(DecodePng, DecodesOnSeveralThreadsAtOnce) {
  Result<Image> expected = decode_png(TRAY_ICON_FRPC_STOPPED);
  ASSERT_TRUE(expected.ok());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value, so each thread writes only its own slot and the counters need no
    // lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        Result<Image> image = decode_png(TRAY_ICON_FRPC_STOPPED);
        // A failing decode runs alongside each good one, to check that an error on one thread does
        // not disturb the others.
        Result<Image> bad = decode_png(prefix(120));
        if (!image.ok() || image->rgba != expected->rgba || bad.ok()) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // All four counters must stay zero over the 50 rounds.
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace bx
