#include "platform/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace bx {
namespace {

// Larger pictures are not icons; refusing them bounds the memory a bad file can claim.
constexpr uint32_t kMaxSide = 4096;

// Everything libpng's callbacks touch. libpng reports errors by longjmp, so the functions that
// call it (read_header, read_pixels) hold no object with a destructor: a jump out of them skips
// nothing that needs cleaning up. The owners of the buffers live in decode_png, outside the jump.
struct ReadState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char message[200] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s",
                message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (length > state->size - state->pos) png_error(png, "the data ends too early");
  std::memcpy(out, state->data + state->pos, length);
  state->pos += length;
}

// Reads the header and sets up the conversion of any colour type and depth to 8-bit RGBA.
bool read_header(png_structp png, png_infop info, uint32_t* width, uint32_t* height,
                 size_t* row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);

  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);

  *width = w;
  *height = h;
  *row_bytes = png_get_rowbytes(png, info);
  return true;
}

bool read_pixels(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStruct() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

}  // namespace

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return error("invalid PNG image: not a PNG file");
  }

  ReadState state;
  state.data = bytes.data();
  state.size = bytes.size();

  ReadStruct rs;
  rs.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (rs.png == nullptr) return error("invalid PNG image: out of memory");
  rs.info = png_create_info_struct(rs.png);
  if (rs.info == nullptr) return error("invalid PNG image: out of memory");
  png_set_read_fn(rs.png, &state, on_read);

  Image image;
  size_t row_bytes = 0;
  if (!read_header(rs.png, rs.info, &image.width, &image.height, &row_bytes)) {
    return error(std::string("invalid PNG image: ") + state.message);
  }
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    return error("invalid PNG image: size out of range");
  }
  if (row_bytes != size_t{image.width} * 4) {
    return error("invalid PNG image: unsupported pixel format");
  }

  image.rgba.resize(row_bytes * image.height);
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + y * row_bytes;
  if (!read_pixels(rs.png, rs.info, rows.data())) {
    return error(std::string("invalid PNG image: ") + state.message);
  }
  return image;
}

}  // namespace bx
