// The command permissions of the program's pages: which plug-in commands the start-up page may
// ask the platform for. The types are the platform's, since the platform checks every request
// against them; here they are filled from the catalogue's default sets.
#pragma once

#include <string_view>

#include "context/identity.h"
#include "context/permissions.h"
#include "platform/command_check.h"

namespace bx {

// Every command that the default sets of the page's plug-ins grant becomes one allowed key, for
// local content in the window "main" only. A set that does not expand, or a pattern that does not
// compile, is fatal: the program cannot start without its permissions.
PageCommandPermissions build_page_command_permissions(const PermissionCatalogue& catalogue);

}  // namespace bx
