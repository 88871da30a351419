#include "context/page_permissions.h"

#include <string>

#include "platform/posix/fatal.h"

namespace bx {
namespace {

// The sets granted to the start-up page, named as set members are; expanding them rather than
// listing their commands again keeps the grant and the catalogue from drifting apart.
constexpr std::string_view kPageSets[] = {
    "core:default", "autostart:default", "dialog:default", "process:default", "updater:default",
};

CommandGrant main_window_grant(const LabelPattern& main) {
  return CommandGrant{LocalOrigin{}, {main}, {}, std::nullopt};
}

}  // namespace

PageCommandPermissions build_page_command_permissions(const PermissionCatalogue& catalogue) {
  auto main = LabelPattern::compile(MAIN_WINDOW_LABEL);
  if (!main) fatal(main.error().text);

  PageCommandPermissions permissions;
  for (std::string_view set : kPageSets) {
    MemberRef ref = resolve_member("", set);
    auto expansion = expand_permission_set(catalogue, ref.manifest, ref.identifier);
    if (!expansion) fatal("page permissions: " + expansion.error().text);
    for (std::string& key : expansion->allowed) {
      permissions.allowed[std::move(key)] = {main_window_grant(*main)};
    }
    for (std::string& key : expansion->denied) {
      permissions.denied[std::move(key)] = {main_window_grant(*main)};
    }
  }
  permissions.app_permissions_declared = false;
  return permissions;
}

}  // namespace bx
