#include "context/app_context.h"

#include <utility>

#include "context/icons.h"

namespace bx {

AppContext build_app_context(AssetTable assets) {
  CompiledConfig config = build_compiled_config();
  auto provider = std::make_unique<AssetTable>(std::move(assets));
  PackageDetails package = build_package_details(config);
  PermissionCatalogue catalogue = build_permission_catalogue();
  PageCommandPermissions page_permissions = build_page_command_permissions(catalogue);
  return AppContext{
      .config = std::move(config),
      .assets = std::move(provider),
      .package = std::move(package),
      .permission_catalogue = std::move(catalogue),
      .page_permissions = std::move(page_permissions),
      .scope_state_caches = {},
      .default_window_icon = {.rgba = DEFAULT_WINDOW_ICON,
                              .width = DEFAULT_WINDOW_ICON_WIDTH,
                              .height = DEFAULT_WINDOW_ICON_HEIGHT},
      .app_icon = std::nullopt,
      .tray_icon = std::nullopt,
      .global_plugin_scripts = std::nullopt,
  };
}

}  // namespace bx
