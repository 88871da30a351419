// The command permissions of the start-up page: the 104 keys that the catalogue's default sets
// expand to, each granted to local content in the window "main" and nothing else.
#include "context/page_permissions.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/posix/fatal.h"

namespace bx {
namespace {

// Written out by hand rather than derived, so that a slip in the catalogue's data shows here.
const std::vector<std::string> kExpectedKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|platform_version",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Collects the keys of allowed in the map's own order; comparing the result with kExpectedKeys,
// which is written in byte order, therefore requires allowed to iterate in that order.
std::vector<std::string> allowed_keys(const PageCommandPermissions& p) {
  std::vector<std::string> keys;
  for (const auto& [key, grants] : p.allowed) keys.push_back(key);
  return keys;
}

// Builds the start-up page's permissions from the full catalogue and checks that they are the
// listed keys and nothing more.
TEST(PageCommandPermissions, GrantsExactlyTheListedKeysToLocalMainOnly) {
  const PageCommandPermissions p = build_page_command_permissions(build_permission_catalogue());
  EXPECT_EQ(allowed_keys(p), kExpectedKeys);
  // No deny entries, no command scopes and an empty global scope: the page's grants are allowances
  // only.
  EXPECT_TRUE(p.denied.empty());
  EXPECT_TRUE(p.command_scopes.empty());
  EXPECT_TRUE(p.global_scope.allow.empty());
  EXPECT_TRUE(p.global_scope.deny.empty());
  // With no application permissions declared, the command check refuses application commands such
  // as "greet".
  EXPECT_FALSE(p.app_permissions_declared);

  for (const auto& [key, grants] : p.allowed) {
    SCOPED_TRACE(key);
    // Exactly one grant per key; ASSERT stops this key's checks before grants[0] is read from a
    // shorter list.
    ASSERT_EQ(grants.size(), 1u);
    const CommandGrant& g = grants[0];
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(g.origin));
    // Likewise asserted before window_patterns[0] is read; the one pattern must be the literal
    // "main", so no wildcard or other window is granted.
    ASSERT_EQ(g.window_patterns.size(), 1u);
    EXPECT_EQ(g.window_patterns[0].text(), "main");
    EXPECT_TRUE(g.webview_patterns.empty());
    EXPECT_FALSE(g.scope.has_value());
  }
}

// The grant follows the catalogue: a set that can no longer be expanded stops start-up instead of
// quietly granting less.
TEST(PageCommandPermissions, BrokenCatalogueIsFatal) {
  // Dropping a whole plug-in's entry leaves its default set unable to expand; the build throws
  // FatalError rather than returning fewer keys.
  PermissionCatalogue without_updater = build_permission_catalogue();
  without_updater.erase("updater");
  EXPECT_THROW(build_page_command_permissions(without_updater), FatalError);

  // at() throws if "core:window" were absent, so this case also needs that entry to be in the
  // catalogue.
  PermissionCatalogue dangling = build_permission_catalogue();
  // Removing a single permission from an entry that stays is enough for the build to throw as
  // well.
  dangling.at("core:window").permissions.erase("allow-title");
  EXPECT_THROW(build_page_command_permissions(dangling), FatalError);
}

// The application context is assembled on a thread with an 8 MiB stack; both builds must fit.
TEST(PageCommandPermissions, BuildsOnAnEightMebibyteStack) {
  // The thread writes its two results here; an optional stays empty if the body never reaches it,
  // which the check after the join catches.
  struct Work {
    std::optional<PermissionCatalogue> catalogue;
    std::optional<PageCommandPermissions> page;
  } work;
  // A lambda with no captures converts to the plain function pointer that pthread_create takes, so
  // the Work is passed through the void pointer instead.
  auto body = [](void* arg) -> void* {
    auto* w = static_cast<Work*>(arg);
    w->catalogue = build_permission_catalogue();
    w->page = build_page_command_permissions(*w->catalogue);
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes, the 8 MiB stack named above.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 8u << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
  // Joined before work is read, so the thread's writes are complete and visible here.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  ASSERT_TRUE(work.catalogue && work.page);
  // Fourteen catalogue entries, and the same keys as the build on the test's own stack.
  EXPECT_EQ(work.catalogue->size(), 14u);
  EXPECT_EQ(allowed_keys(*work.page), kExpectedKeys);
}

}  // namespace
}  // namespace bx
