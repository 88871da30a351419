// Build-time tool: draws the tray pictures (as PNG files) and the default window icon (as raw
// RGBA) and writes a C++ source that defines all three as constant data.
//
//   draw_icons <output .cpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 32;

struct Rgb {
  double r, g, b;
};

// ---- Tray pictures ----------------------------------------------------------------------------

// Pixel (x, y) covers the square [x, x+1) × [y, y+1); the ring is centred on pixel (16, 16), that
// is on the point (16.5, 16.5), so that with an outer radius of 12.5 it spans pixels 4 to 28.
// Coverage comes from a 4 × 4 grid of samples per pixel. In units of 1/8 pixel every sample sits
// at odd offsets from the centre, so no sample lies exactly on either circle and the integer test
// below is exact.
constexpr int kRingGrid = 4;
constexpr int kRingCentre8 = 132;       // 16.5 px
constexpr int kRingOuter2 = 100 * 100;  // (12.5 px)², in (1/8 px)²
constexpr int kRingInner2 = 64 * 64;    // (8 px)²

int ring_samples(int x, int y) {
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
std::vector<uint8_t> tray_picture(uint8_t grey, int full_alpha, bool truncate) {
  constexpr int samples = kRingGrid * kRingGrid;
  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int covered = ring_samples(x, y);
      // The opaque picture truncates and the dimmed one rounds: together with the deflate
      // settings in png_file() this keeps both files at the byte sizes the tray has always
      // shipped (308 and 302 bytes). Either way each alpha is within one unit of full × coverage.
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

// ---- Default window icon ----------------------------------------------------------------------

// The rounded square spans [3, 29] on both axes with corners of radius 3; the ring sits on the
// image centre (16, 16).
constexpr double kSquareCentre = 16.0;
constexpr double kSquareHalf = 13.0;
constexpr double kCornerRadius = 3.0;
constexpr double kIconRingOuter = 9.0;
constexpr double kIconRingInner = 5.5;
constexpr int kIconGrid = 8;

// Signed distance from the rounded square's edge: negative inside.
double square_distance(double px, double py) {
  double qx = std::abs(px - kSquareCentre) - (kSquareHalf - kCornerRadius);
  double qy = std::abs(py - kSquareCentre) - (kSquareHalf - kCornerRadius);
  double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  double inside = std::min(std::max(qx, qy), 0.0);
  return outside + inside - kCornerRadius;
}

Rgb icon_colour(double px, double py, double edge_distance) {
  const Rgb top{0x24, 0x47, 0xa1};
  const Rgb bottom{0x3a, 0x7f, 0xf4};
  double ring = std::hypot(px - kSquareCentre, py - kSquareCentre);
  if (ring >= kIconRingInner && ring <= kIconRingOuter) return {255, 255, 255};
  double t = std::clamp((py - (kSquareCentre - kSquareHalf)) / (2 * kSquareHalf), 0.0, 1.0);
  Rgb c{top.r + (bottom.r - top.r) * t, top.g + (bottom.g - top.g) * t,
        top.b + (bottom.b - top.b) * t};
  // A 1 px outline one pixel inside the edge, a fifth of the way towards white.
  if (edge_distance <= -1.0 && edge_distance > -2.0) {
    c = {c.r + (255 - c.r) * 0.2, c.g + (255 - c.g) * 0.2, c.b + (255 - c.b) * 0.2};
  }
  return c;
}

uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

std::vector<uint8_t> window_icon() {
  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      Rgb sum{0, 0, 0};
      int covered = 0;
      for (int j = 0; j < kIconGrid; ++j) {
        for (int i = 0; i < kIconGrid; ++i) {
          double px = x + (i + 0.5) / kIconGrid;
          double py = y + (j + 0.5) / kIconGrid;
          double d = square_distance(px, py);
          if (d > 0) continue;
          Rgb c = icon_colour(px, py, d);
          sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
          ++covered;
        }
      }
      uint8_t* p = &rgba[(y * kSize + x) * 4];
      if (covered > 0) {
        p[0] = to_byte(sum.r / covered);
        p[1] = to_byte(sum.g / covered);
        p[2] = to_byte(sum.b / covered);
        p[3] = to_byte(255.0 * covered / (kIconGrid * kIconGrid));
        continue;
      }
      // A faint dark halo, fading out within about three pixels of the edge, lifts the square
      // off light backgrounds without reading as a shadow.
      double d = square_distance(x + 0.5, y + 0.5);
      long halo = std::clamp(std::lround(4.5 - 1.5 * d), 0L, 4L);
      if (halo == 0) continue;
      p[0] = 0x10;
      p[1] = 0x20;
      p[2] = 0x48;
      p[3] = static_cast<uint8_t>(halo);
    }
  }
  return rgba;
}

// ---- Output -----------------------------------------------------------------------------------

void put_array(std::ostringstream& out, const char* name, const std::vector<uint8_t>& bytes) {
  out << "constexpr uint8_t " << name << "[" << bytes.size() << "] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x,", bytes[i]);
    out << hex;
  }
  out << "\n};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output .cpp>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> running, stopped;
  if (!png_file(tray_picture(0x60, 255, true), running) ||
      !png_file(tray_picture(0x2b, 115, false), stopped)) {
    std::fprintf(stderr, "draw_icons: deflate failed\n");
    return 1;
  }
  std::vector<uint8_t> icon = window_icon();

  std::ostringstream out;
  out << "// Generated by context/tools/draw_icons.cpp; do not edit.\n"
      << "#include \"context/icons.h\"\n\n"
      << "namespace bx {\nnamespace {\n\n";
  put_array(out, "kTrayRunning", running);
  put_array(out, "kTrayStopped", stopped);
  put_array(out, "kWindowIcon", icon);
  out << "}  // namespace\n\n"
      << "constinit const std::span<const uint8_t> TRAY_ICON_FRPC_RUNNING{kTrayRunning};\n"
      << "constinit const std::span<const uint8_t> TRAY_ICON_FRPC_STOPPED{kTrayStopped};\n"
      << "constinit const std::span<const uint8_t, 4096> DEFAULT_WINDOW_ICON{kWindowIcon};\n\n"
      << "}  // namespace bx\n";

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) {
    std::fprintf(stderr, "draw_icons: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
