// The command permissions of the program's pages: which plug-in commands the start-up page may
// ask for, filled from the catalogue's default sets in the types of the command check. They are
// built and kept with the application context, but no page has a command path on this desktop,
// so nothing consults them.
#pragma once

#include <string_view>

#include "context/command_check.h"
#include "context/identity.h"
#include "context/permissions.h"

namespace bx {

// Every command that the default sets of the page's plug-ins grant becomes one allowed key, for
// local content in the window "main" only. A set that does not expand, or a pattern that does not
// compile, is fatal: the program cannot start without its permissions.
PageCommandPermissions build_page_command_permissions(const PermissionCatalogue& catalogue);

}  // namespace bx
