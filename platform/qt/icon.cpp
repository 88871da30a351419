#include "platform/qt/icon.h"

#include <QImage>
#include <QPixmap>

namespace bx::qt {

Result<QIcon> icon_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                             bool is_template) {
  if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4) {
    return error("the picture's pixels do not match its size");
  }
  QImage pixels(rgba.data(), int(width), int(height), int(width) * 4, QImage::Format_RGBA8888);
  QIcon icon(QPixmap::fromImage(pixels.copy()));
  // Where the desktop knows monochrome tray pictures, only the alpha counts.
  icon.setIsMask(is_template);
  return icon;
}

}  // namespace bx::qt
