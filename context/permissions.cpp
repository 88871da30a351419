/*
 * Builds the compiled-in permission catalogue from constant tables and expands permission sets
 * into command keys. Each ManifestData row becomes one PermissionManifest: every command gets an
 * "allow-" and a "deny-" permission named after it, with underscores turned into dashes, the
 * extras are added after them, and the declared default members become the set "default".
 * SetExpander walks a set's members through resolve_member. It adds the commands of each member
 * that is a permission to the result and recurses into each member that is a set, while a stack of
 * open set names catches a set that contains itself. command_key gives the key for each command
 * found.
 */
#include "context/permissions.h"

#include <algorithm>
#include <span>
#include <utility>

namespace bx {
namespace {

using Names = std::span<const std::string_view>;

// A permission that breaks the naming rule: it is named after something that is not a command of
// its manifest.
struct ExtraPermission {
  std::string_view identifier;
  std::string_view command;
  // True puts the command into commands_allow of the built permission, false into commands_deny.
  bool allow;
};

struct ManifestData {
  std::string_view key;
  Names commands;         // in key order
  Names default_members;  // in declared order
  // Added after the generated permissions, so an extra whose identifier matches a generated one
  // replaces it.
  std::span<const ExtraPermission> extras;
};

// The commands keep their underscores, while the default members use the derived permission names:
// "is_enabled" yields "allow-is-enabled", which the default list names. A default member that
// matches neither a permission nor a set makes expansion fail.
constexpr std::string_view kAutostartCommands[] = {"disable", "enable", "is_enabled"};
constexpr std::string_view kAutostartDefault[] = {"allow-enable", "allow-disable",
                                                  "allow-is-enabled"};

// The core manifest has no commands of its own, so its default set only points at other manifests.
// "core:path:default" resolves at its last colon to set "default" of "core:path", so expanding
// core:default recurses into each of these nine sets.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

constexpr std::string_view kAppCommands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "platform_version",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    "version",
};
constexpr std::string_view kAppDefault[] = {
    "allow-version",          "allow-name",
    "allow-platform-version", "allow-identifier",
    "allow-bundle-type",      "allow-register-listener",
    "allow-remove-listener",  "allow-supports-multiple-windows",
};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                              "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"};

constexpr std::string_view kMenuCommands[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kMenuDefault[] = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute",
};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::string_view kTrayDefault[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size",
                                                "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};
// The yes/no and OK/cancel boxes are messages with other buttons, so their permissions stand for
// the message command.
constexpr ExtraPermission kDialogExtras[] = {
    {"allow-ask", "message", true},
    {"allow-confirm", "message", true},
    {"deny-ask", "message", false},
    {"deny-confirm", "message", false},
};

constexpr std::string_view kProcessCommands[] = {"exit", "restart"};
constexpr std::string_view kProcessDefault[] = {"allow-exit", "allow-restart"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install",
                                                 "install"};
constexpr std::string_view kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"};

// The catalogue is a map, so the order of these rows does not affect lookup. The "core" row yields
// a manifest with an empty permissions map and only a default set.
constexpr ManifestData kManifests[] = {
    {"autostart", kAutostartCommands, kAutostartDefault, {}},
    {"core", {}, kCoreDefault, {}},
    {"core:app", kAppCommands, kAppDefault, {}},
    {"core:event", kEventCommands, kEventDefault, {}},
    {"core:image", kImageCommands, kImageDefault, {}},
    {"core:menu", kMenuCommands, kMenuDefault, {}},
    {"core:path", kPathCommands, kPathDefault, {}},
    {"core:resources", kResourcesCommands, kResourcesDefault, {}},
    {"core:tray", kTrayCommands, kTrayDefault, {}},
    {"core:webview", kWebviewCommands, kWebviewDefault, {}},
    {"core:window", kWindowCommands, kWindowDefault, {}},
    {"dialog", kDialogCommands, kDialogDefault, kDialogExtras},
    {"process", kProcessCommands, kProcessDefault, {}},
    {"updater", kUpdaterCommands, kUpdaterDefault, {}},
};

// The identifier of every default set. find_set checks the default set before permission_sets, and
// build_manifest leaves permission_sets empty, so this is the only set a built manifest offers.
constexpr std::string_view kDefaultSet = "default";

// Each generated permission names exactly one command, in one of the two lists; its other fields
// stay unset.
Permission make_permission(std::string identifier, std::string_view command, bool allow) {
  Permission p;
  p.identifier = std::move(identifier);
  (allow ? p.commands_allow : p.commands_deny).emplace_back(command);
  return p;
}

// The key is copied first so that it is read from p before p is moved into the map.
// insert_or_assign makes a later permission with the same identifier replace an earlier one.
void add_permission(PermissionManifest& manifest, Permission p) {
  std::string key = p.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(p));
}

// For "core:window" the command "set_always_on_top" gives "allow-set-always-on-top" and
// "deny-set-always-on-top", each naming the original command "set_always_on_top". The default
// set's description is left empty.
PermissionManifest build_manifest(const ManifestData& data) {
  PermissionManifest manifest;
  manifest.default_set = PermissionSet{
      std::string(kDefaultSet), "",
      std::vector<std::string>(data.default_members.begin(), data.default_members.end())};
  for (std::string_view command : data.commands) {
    std::string suffix(command);
    // Permission identifiers use dashes where command names use underscores, for example
    // "resolve_directory" becomes "resolve-directory".
    std::replace(suffix.begin(), suffix.end(), '_', '-');
    add_permission(manifest, make_permission("allow-" + suffix, command, true));
    add_permission(manifest, make_permission("deny-" + suffix, command, false));
  }
  // In the dialog manifest these give "allow-ask" and the others, which name the existing command
  // "message" rather than a command of their own.
  for (const ExtraPermission& extra : data.extras) {
    add_permission(manifest,
                   make_permission(std::string(extra.identifier), extra.command, extra.allow));
  }
  return manifest;
}

// Returns null when the identifier is neither the default set's nor a key of permission_sets. The
// std::less<> comparator lets find take the string_view directly.
const PermissionSet* find_set(const PermissionManifest& manifest, std::string_view identifier) {
  if (manifest.default_set && manifest.default_set->identifier == identifier) {
    return &*manifest.default_set;
  }
  auto it = manifest.permission_sets.find(identifier);
  return it == manifest.permission_sets.end() ? nullptr : &it->second;
}

// One expander serves one top-level expansion. result_ gathers keys across all nested calls, and
// open_ holds the chain of sets currently being walked.
class SetExpander {
 public:
  explicit SetExpander(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

  Status expand(std::string_view manifest_key, std::string_view identifier) {
    // A manifest key plus identifier, e.g. "core:path" and "default" give "core:path:default". It
    // is used both in error texts and as the cycle-detection key.
    std::string name = std::string(manifest_key) + ":" + std::string(identifier);
    auto manifest = catalogue_.find(manifest_key);
    const PermissionSet* set =
        manifest == catalogue_.end() ? nullptr : find_set(manifest->second, identifier);
    if (set == nullptr) return error("no permission set " + name);
    // Only a set that is still open, meaning an ancestor of this one in the walk, counts as
    // containing itself. The same set reached again through a separate branch is expanded again,
    // and add keeps its keys from repeating.
    if (std::find(open_.begin(), open_.end(), name) != open_.end()) {
      return error("permission set " + name + " contains itself");
    }
    // The name is pushed before the members are walked and popped after them. An error return
    // leaves it pushed, but expand_permission_set discards the expander in that case.
    open_.push_back(name);
    for (const std::string& member : set->members) {
      // A member without a colon is looked up in the set's own manifest. In core:event,
      // "allow-emit" resolves to ("core:event", "allow-emit"), while "core:path:default" resolves
      // to ("core:path", "default").
      MemberRef ref = resolve_member(manifest_key, member);
      auto target = catalogue_.find(ref.manifest);
      if (target == catalogue_.end()) {
        return error("member " + member + " of " + name + " names no manifest");
      }
      // A member is tried as a permission first and only then as a set, so a name that is both
      // counts as the permission.
      auto permission = target->second.permissions.find(ref.identifier);
      if (permission != target->second.permissions.end()) {
        // Both lists of the permission are taken. A member "deny-x" therefore adds x's key to
        // denied and nothing to allowed.
        add(result_.allowed, ref.manifest, permission->second.commands_allow);
        add(result_.denied, ref.manifest, permission->second.commands_deny);
      } else if (find_set(target->second, ref.identifier) != nullptr) {
        Status nested = expand(ref.manifest, ref.identifier);
        if (!nested) return nested;
      } else {
        return error("member " + member + " of " + name + " names nothing");
      }
    }
    open_.pop_back();
    return {};
  }

  // Moves the gathered keys out, so it is meant to be called once, after a successful expand.
  SetExpansion take() { return std::move(result_); }

 private:
  // Keys are deduplicated by a linear search of those already present, which keeps the first-met
  // order that SetExpansion promises.
  static void add(std::vector<std::string>& keys, std::string_view manifest,
                  const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
      std::string key = command_key(manifest, command);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
    }
  }

  // Held by reference, so the catalogue must outlive the expander.
  const PermissionCatalogue& catalogue_;
  std::vector<std::string> open_;  // the sets being expanded, outermost first
  SetExpansion result_;
};

}  // namespace

// Each row of kManifests gives one entry. A repeated key would keep the later row's manifest.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const ManifestData& data : kManifests) {
    catalogue.insert_or_assign(std::string(data.key), build_manifest(data));
  }
  return catalogue;
}

// Splits at the last colon, so a manifest key that itself contains colons survives, as in
// "core:path:default". The returned views point into own_manifest and member, which must outlive
// the MemberRef.
MemberRef resolve_member(std::string_view own_manifest, std::string_view member) {
  size_t colon = member.rfind(':');
  if (colon == std::string_view::npos) return {own_manifest, member};
  return {member.substr(0, colon), member.substr(colon + 1)};
}

// Only a leading "core:" is removed: ("core:window", "close") becomes PLUGIN_COMMAND_PREFIX +
// "window|close", and ("dialog", "open") becomes PLUGIN_COMMAND_PREFIX + "dialog|open".
std::string command_key(std::string_view manifest, std::string_view command) {
  constexpr std::string_view kCorePrefix = "core:";
  if (manifest.starts_with(kCorePrefix)) manifest.remove_prefix(kCorePrefix.size());
  std::string key(PLUGIN_COMMAND_PREFIX);
  key.append(manifest).append("|").append(command);
  return key;
}

// A fresh expander per call starts with no open sets and no keys. On failure the partly gathered
// keys are dropped and only the error is returned.
Result<SetExpansion> expand_permission_set(const PermissionCatalogue& catalogue,
                                           std::string_view manifest, std::string_view identifier) {
  SetExpander expander(catalogue);
  Status status = expander.expand(manifest, identifier);
  if (!status) return status.error();
  return expander.take();
}

}  // namespace bx
