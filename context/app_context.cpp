/*
 * Assembles the program's context record from compiled-in values alone. The configuration comes
 * first, because the package details and the platform's copy are both taken from it. The
 * permission catalogue comes next, and the page-command permissions are built from it. The asset
 * table moves into a heap-owned provider that the platform part then owns.
 */
#include "context/app_context.h"

#include <utility>

#include "context/icons.h"

namespace bx {

ProgramContext build_program_context(AssetTable assets) {
  CompiledConfig config = build_compiled_config();
  auto provider = std::make_unique<AssetTable>(std::move(assets));
  // Ends the program through fatal when the configuration's version text does not parse.
  PackageDetails package = build_package_details(config);
  PermissionCatalogue catalogue = build_permission_catalogue();
  PageCommandPermissions page_permissions = build_page_command_permissions(catalogue);
  // The platform gets its own copy of the values it applies.
  PlatformConfig platform_config = static_cast<const PlatformConfig&>(config);
  // The platform copy must be taken before config is moved in here. Icons and plug-in scripts
  // start empty, and the scope caches start with no entries.
  return ProgramContext{
      .config = std::move(config),
      .package = std::move(package),
      .permission_catalogue = std::move(catalogue),
      .page_permissions = std::move(page_permissions),
      .scope_state_caches = {},
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .global_plugin_scripts = std::nullopt,
      .platform =
          {
              .config = std::move(platform_config),
              .assets = std::move(provider),
              .default_window_icon = {.rgba = DEFAULT_WINDOW_ICON,
                                      .width = DEFAULT_WINDOW_ICON_WIDTH,
                                      .height = DEFAULT_WINDOW_ICON_HEIGHT},
          },
  };
}

}  // namespace bx
