// Everything the program carries compiled in about itself, assembled once at start: the whole
// configuration, package details, the permissions of page commands, and the part that the
// platform's application builder takes whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "context/assets.h"
#include "context/config.h"
#include "context/page_permissions.h"
#include "context/permissions.h"
#include "platform/app_context.h"

namespace bx {

// Values that the platform keeps per command scope while serving page commands. The program
// stores none, so a store carries nothing of its own.
struct StateStore {};

struct ScopeStateCaches {
  std::map<uint64_t, StateStore> command_scopes;
  StateStore global_scope;
};

struct ProgramContext {
  CompiledConfig config;
  PackageDetails package;
  PermissionCatalogue permission_catalogue;
  PageCommandPermissions page_permissions;
  ScopeStateCaches scope_state_caches;
  std::optional<RgbaImageView> app_icon;
  std::optional<RgbaImageView> tray_icon;
  // Scripts that would be injected into every page as a global object.
  std::optional<std::vector<std::string>> global_plugin_scripts;
  // Handed to the platform when the application is built: the configuration's platform part, the
  // asset provider and the default window icon.
  AppContext platform;
};

// Builds the record from compiled-in values and the given table alone: it reads no file,
// environment variable or argument. Failures are fatal (bx::fatal); none occurs with the values
// the program carries.
ProgramContext build_program_context(AssetTable assets);

}  // namespace bx
