/*
 * Picks the XDG autostart entry as this system's start-at-login mechanism, passing name and
 * arguments on unchanged.
 */
#include "platform/plugins/autostart.h"

#include <utility>

#include "platform/plugins/autostart/xdg_entry.h"

namespace bx {

Result<std::unique_ptr<LoginEntry>> make_system_autostart(std::string name,
                                                          std::vector<std::string> args) {
  return make_xdg_autostart(std::move(name), std::move(args));
}

}  // namespace bx
