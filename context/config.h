// What the platform must know about the application before it can build it, compiled in: the
// shell reads no configuration file of its own.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/identity.h"
#include "context/semver.h"
#include "platform/app_context.h"

namespace bx {

namespace config_detail {

inline constexpr std::string_view UPDATE_SCHEME = "https://";
inline constexpr std::string_view UPDATE_PORT_AND_PATH =
    ":11050/brelnovax-frp/desktop/desktop-latest.json";

// The endpoint is spelled out at compile time from SERVER_HOST, so that moving the server is a
// change in one place.
inline constexpr auto UPDATE_ENDPOINT_CHARS = [] {
  std::array<char, UPDATE_SCHEME.size() + SERVER_HOST.size() + UPDATE_PORT_AND_PATH.size()> out{};
  auto it = std::copy(UPDATE_SCHEME.begin(), UPDATE_SCHEME.end(), out.begin());
  it = std::copy(SERVER_HOST.begin(), SERVER_HOST.end(), it);
  std::copy(UPDATE_PORT_AND_PATH.begin(), UPDATE_PORT_AND_PATH.end(), it);
  return out;
}();

}  // namespace config_detail

// The update manifest's address. It names no version or platform: every installed copy asks the
// same address.
inline constexpr std::string_view UPDATE_ENDPOINT{config_detail::UPDATE_ENDPOINT_CHARS.data(),
                                                  config_detail::UPDATE_ENDPOINT_CHARS.size()};

// The minisign public key (context/updater_public_key.txt, both lines, each with its line feed)
// as unpadded standard base64. Update packages must be signed with its secret half, which is
// kept by whoever signs releases and never enters this repository.
inline constexpr std::string_view UPDATER_PUBLIC_KEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDE1M0MxQ0NENDRENDZBODUKUldTRmF0UkV6Unc4"
    "RmNpdll5dU45MGdxcDJpWVN6ZGoxT1lXTGIwRnpaWXNXTmF1Q3hYQ0trMEoK";

// The directory, relative to the build configuration, that the embedded page came from; kept for
// packaging, never read at run time.
inline constexpr std::string_view FRONTEND_DIR = "../frontend";

// The packaging icons, in the order the packager takes them; never read at run time.
inline constexpr std::array<std::string_view, 5> BUNDLE_ICONS = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

// The plug-in whose settings the configuration carries; no other plug-in has any.
inline constexpr std::string_view UPDATER_PLUGIN = "updater";

// The whole configuration: what the platform applies (names, identifier, plug-in settings) and
// what only building and packaging read.
struct CompiledConfig : PlatformConfig {
  // Windows, security and serving. The main window and the tray icon are made by the setup step,
  // and the page's permissions are compiled separately, so none of them is declared here.
  std::vector<std::string> window_labels;
  std::optional<std::string> tray_icon_id;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  std::vector<std::pair<std::string, std::string>> served_headers;
  std::vector<std::string> local_file_scope;
  std::vector<std::string> capabilities;

  // Build.
  std::filesystem::path frontend_dir;
  std::optional<std::string> dev_url;
  std::vector<std::string> build_commands;

  // Packaging. The agent's executable reaches the resource directory by packaging alone.
  std::vector<std::string> bundle_icons;
  std::optional<std::string> main_binary_name;
  std::vector<std::string> companion_executables;
  std::vector<std::string> resources;
};

struct PackageDetails {
  std::string display_name;
  SemanticVersion semantic_version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

inline constexpr std::string_view PACKAGE_AUTHORS = "";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Brelnovax FRP 客户端桌面壳（Qt）";
inline constexpr std::string_view PACKAGE_NAME = "brelnovax-frp-desktop";

// The settings of the self-update plug-in: its one endpoint and the key it checks updates with.
nlohmann::json updater_settings();

CompiledConfig build_compiled_config();

// Fatal (bx::fatal) when the configuration's version text is not a semantic version.
PackageDetails build_package_details(const CompiledConfig& config);

}  // namespace bx
