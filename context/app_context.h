// The one record that the platform's application builder takes whole: configuration, package
// details, the embedded pages, the permissions of page commands and the default window icon.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/assets.h"
#include "context/config.h"
#include "context/page_permissions.h"
#include "context/permissions.h"
#include "platform/asset_provider.h"

namespace bx {

// Straight-alpha RGBA pixels, rows from the top, borrowed from the program's constant data.
struct RgbaImageView {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Values that the platform keeps per command scope while serving page commands. The program
// stores none, so a store carries nothing of its own.
struct StateStore {};

struct ScopeStateCaches {
  std::map<uint64_t, StateStore> command_scopes;
  StateStore global_scope;
};

// Pages talk to the platform's command handling directly; the record asks for no isolation layer
// between them.
struct AppContext {
  CompiledConfig config;
  std::unique_ptr<AssetProvider> assets;
  PackageDetails package;
  PermissionCatalogue permission_catalogue;
  PageCommandPermissions page_permissions;
  ScopeStateCaches scope_state_caches;
  RgbaImageView default_window_icon;
  std::optional<RgbaImageView> app_icon;
  std::optional<RgbaImageView> tray_icon;
  // Scripts that would be injected into every page as a global object.
  std::optional<std::vector<std::string>> global_plugin_scripts;
};

// Builds the record from compiled-in values and the given table alone: it reads no file,
// environment variable or argument. Failures are fatal (bx::fatal); none occurs with the values
// the program carries.
AppContext build_app_context(AssetTable assets);

}  // namespace bx
