// The pictures the program carries as constant data: the two tray pictures and the default
// window icon. The tray pictures are the PNG files context/tray-running.png and
// context/tray-stopped.png, embedded as they are (redrawn by hand with
// context/tools/draw_tray_pictures.cpp); the window icon is drawn when the program is built
// (context/tools/draw_icons.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace bx {

// PNG files, 32 × 32 RGBA: a grey ring on a transparent background. The running picture is
// opaque #606060; the stopped one is #2b2b2b at 115/255 of that opacity.
extern const std::span<const uint8_t> TRAY_ICON_FRPC_RUNNING;
extern const std::span<const uint8_t> TRAY_ICON_FRPC_STOPPED;

// Raw straight-alpha RGBA pixels, rows from the top: a blue rounded square with a white ring.
inline constexpr uint32_t DEFAULT_WINDOW_ICON_WIDTH = 32;
inline constexpr uint32_t DEFAULT_WINDOW_ICON_HEIGHT = 32;
extern const std::span<const uint8_t, 4096> DEFAULT_WINDOW_ICON;

}  // namespace bx
