// Reading and writing the raw structure of PNG files, so that tests can check what a file holds
// and build small files of any colour type without going through the decoder under test.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bx::test {

// type is the four-letter chunk name, and crc_ok tells whether the stored CRC matches one computed
// over type and data.
struct PngChunk {
  std::string type;
  std::vector<uint8_t> data;
  bool crc_ok = false;
};

// Reads big-endian, as PNG stores numbers. For example, bytes 00 00 00 20 give 32.
inline uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The chunks after the signature; nothing when the file is not a well-formed chunk sequence.
inline std::optional<std::vector<PngChunk>> parse_chunks(std::span<const uint8_t> file) {
  // Anything shorter than the signature, or with any byte of it different, is refused before
  // chunks are read.
  if (file.size() < 8 || !std::equal(file.begin(), file.begin() + 8, kPngSignature)) {
    return std::nullopt;
  }
  std::vector<PngChunk> chunks;
  size_t pos = 8;
  while (pos < file.size()) {
    // Every chunk has 12 bytes of framing: length, type and CRC, 4 bytes each. Comparing remaining
    // bytes by subtraction avoids overflowing pos+12+length when the stored length is huge.
    if (file.size() - pos < 12) return std::nullopt;
    uint32_t length = read_u32(&file[pos]);
    if (file.size() - pos - 12 < length) return std::nullopt;
    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    chunk.data.assign(&file[pos + 8], &file[pos + 8] + length);
    // The CRC covers type and data but not the length field, hence the start at pos+4 and a span
    // of length+4.
    uint32_t crc = static_cast<uint32_t>(crc32(0, &file[pos + 4], length + 4));
    chunk.crc_ok = crc == read_u32(&file[pos + 8 + length]);
    chunks.push_back(std::move(chunk));
    // The loop accepts chunks until the file ends exactly on a chunk boundary; a partial chunk at
    // the end makes the whole parse fail.
    pos += 12 + length;
  }
  return chunks;
}

// Gives the whole decompressed zlib stream, or nothing if zlib cannot start, the stream is damaged
// or cut short, or bytes follow its end.
inline std::optional<std::vector<uint8_t>> inflate_all(std::span<const uint8_t> stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  // Each round inflates into a 4096-byte buffer. Running out of input before the end makes inflate
  // return a value other than Z_OK, which ends the loop without Z_STREAM_END.
  while (rc == Z_OK) {
    uint8_t buf[4096];
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends only what this round produced: the buffer size minus the room left.
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
  }
  // avail_in must be 0 so that bytes after the end of the stream are refused.
  bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  // The zlib state is released on both the success and the failure path.
  inflateEnd(&z);
  if (!complete) return std::nullopt;
  return out;
}

// Writes big-endian by shifting 24, 16, 8 and then 0 bits.
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void put_chunk(std::vector<uint8_t>& out, const std::string& type,
                      const std::vector<uint8_t>& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC runs from start, so it covers the type and data just appended and not the length.
  put_u32(out, static_cast<uint32_t>(crc32(0, &out[start], static_cast<uInt>(out.size() - start))));
}

inline std::vector<uint8_t> deflate_all(const std::vector<uint8_t>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> out(size);
  // compress writes zlib format at the default level, and compressBound sizes the buffer so the
  // output always fits.
  compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

// Describes a file to build: header fields plus raw scanline bytes. It defaults to one 8-bit RGBA
// pixel with no data.
struct PngRecipe {
  uint32_t width = 1;
  uint32_t height = 1;
  uint8_t depth = 8;
  uint8_t colour = 6;
  uint8_t interlace = 0;
  std::vector<uint8_t> plte;       // empty: no PLTE chunk
  std::vector<uint8_t> trns;       // empty: no tRNS chunk
  std::vector<uint8_t> scanlines;  // filter bytes included, already in pass order if interlaced

  // These return changed copies, so calls can be chained on a temporary or const recipe, as
  // png_test does.
  PngRecipe with_plte(std::vector<uint8_t> v) const { return with(&PngRecipe::plte, std::move(v)); }
  PngRecipe with_trns(std::vector<uint8_t> v) const { return with(&PngRecipe::trns, std::move(v)); }
  PngRecipe interlaced() const {
    PngRecipe s = *this;
    s.interlace = 1;
    return s;
  }

 private:
  // The member pointer selects which vector the copy replaces.
  PngRecipe with(std::vector<uint8_t> PngRecipe::*field, std::vector<uint8_t> v) const {
    PngRecipe s = *this;
    s.*field = std::move(v);
    return s;
  }
};

inline PngRecipe png_recipe(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour,
                            std::vector<uint8_t> scanlines) {
  PngRecipe s;
  s.width = width;
  s.height = height;
  s.depth = depth;
  s.colour = colour;
  s.scanlines = std::move(scanlines);
  return s;
}

// A PNG file with the given header and a correctly compressed IDAT.
inline std::vector<uint8_t> make_png(const PngRecipe& recipe) {
  // Writes the signature, IHDR, then PLTE and tRNS if given, IDAT and IEND. The compression and
  // filter method bytes are always 0.
  std::vector<uint8_t> file(kPngSignature, kPngSignature + 8);
  std::vector<uint8_t> ihdr;
  put_u32(ihdr, recipe.width);
  put_u32(ihdr, recipe.height);
  ihdr.insert(ihdr.end(), {recipe.depth, recipe.colour, 0, 0, recipe.interlace});
  put_chunk(file, "IHDR", ihdr);
  if (!recipe.plte.empty()) put_chunk(file, "PLTE", recipe.plte);
  if (!recipe.trns.empty()) put_chunk(file, "tRNS", recipe.trns);
  put_chunk(file, "IDAT", deflate_all(recipe.scanlines));
  put_chunk(file, "IEND", {});
  return file;
}

}  // namespace bx::test
