// Run by hand, never by the build: draws the two tray pictures and writes them as PNG files,
// which are then kept in the repository as they are.
//
//   draw_tray_pictures <folder>    writes <folder>/tray-running.png and <folder>/tray-stopped.png
//
// The deflate settings below bring the files to the sizes the tray has always shipped with this
// machine's zlib; another zlib may compress the same pixels to other bytes. The build embeds the
// stored files, so their bytes never depend on the zlib at hand, and a test checks that they
// decode to exactly the ring of tray_pictures.h.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "context/tools/tray_pictures.h"

namespace {

using bx::tray_pictures::kSize;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, &out[start], static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<uint32_t>(crc));
}

// A minimal PNG: IHDR, one IDAT, IEND; 8-bit RGBA, no interlace, filter type 0 on every row.
bool png_file(const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * kSize * 4, rgba.begin() + (y + 1) * kSize * 4);
  }

  z_stream z{};
  if (deflateInit2(&z, 5, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) return false;
  std::vector<uint8_t> idat(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = idat.data();
  z.avail_out = static_cast<uInt>(idat.size());
  int rc = deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return false;

  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.assign(signature, signature + 8);
  std::vector<uint8_t> ihdr;
  put_u32(ihdr, kSize);
  put_u32(ihdr, kSize);
  ihdr.insert(ihdr.end(),
              {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, filter method 0, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return true;
}

bool write_picture(const std::filesystem::path& path, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> png;
  if (!png_file(rgba, png)) {
    std::fprintf(stderr, "draw_tray_pictures: deflate failed\n");
    return false;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  if (!file.flush()) {
    std::fprintf(stderr, "draw_tray_pictures: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf("%s: %zu bytes\n", path.c_str(), png.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  bool ok = write_picture(folder / "tray-running.png", bx::tray_pictures::running()) &&
            write_picture(folder / "tray-stopped.png", bx::tray_pictures::stopped());
  return ok ? 0 : 1;
}
