// Pictures of the platform as the toolkit's icons. Internal to the desktop backend.
#pragma once

#include <QIcon>
#include <cstdint>
#include <span>

#include "platform/result.h"

namespace bx::qt {

// Straight-alpha RGBA pixels, rows from the top, as an icon; a template picture counts by its
// alpha only where the desktop knows such pictures.
Result<QIcon> icon_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                             bool is_template);

}  // namespace bx::qt
