// Values that name this program and its maker's server.
#pragma once

#include <string_view>

namespace bx {

inline constexpr std::string_view PRODUCT_NAME = "Brelnovax FRP";
inline constexpr std::string_view PRODUCT_VERSION = "0.5.5";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.brelnovax.frp";
// The label of the one window and of its web view.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// The id of the tray icon.
inline constexpr const char* TRAY_ID = "main-tray";
// The maker's server: the agent's default server and upgrade source, and the update endpoint.
inline constexpr std::string_view SERVER_HOST = "frp.brelnovax.com";

}  // namespace bx
