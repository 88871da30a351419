// What a platform backend reads of the application it builds, handed to it whole: the names the
// desktop shows and keys the per-user places by, each plug-in's settings, the embedded pages and
// the window icon. The program fills it from its compiled-in data.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/asset_provider.h"

namespace bx {

// Straight-alpha RGBA pixels, rows from the top, borrowed from the program's constant data.
struct RgbaImageView {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The configuration values that a backend applies.
struct PlatformConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> app_version;
  std::string bundle_identifier;

  // Each plug-in is handed the value stored under its name when the platform initialises it.
  std::unordered_map<std::string, nlohmann::json> plugin_settings;

  // The value for `plugin`, or null when the configuration holds none for it.
  const nlohmann::json* settings_for(std::string_view plugin) const {
    auto it = plugin_settings.find(std::string(plugin));
    return it == plugin_settings.end() ? nullptr : &it->second;
  }
};

// What a platform backend takes from the program's compiled-in context to build the application:
// its configuration, its pages and its window icon.
struct AppContext {
  PlatformConfig config;
  std::unique_ptr<AssetProvider> assets;
  RgbaImageView default_window_icon;
};

}  // namespace bx
