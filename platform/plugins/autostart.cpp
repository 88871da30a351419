#include "platform/plugins/autostart.h"

#include <utility>

#include "platform/plugins/autostart/launch_agent.h"
#include "platform/plugins/autostart/xdg_entry.h"

namespace bx {

Result<std::unique_ptr<LoginEntry>> make_system_autostart(std::string name,
                                                          std::vector<std::string> args) {
#if defined(__APPLE__)
  return make_launch_agent_autostart(std::move(name), std::move(args));
#else
  return make_xdg_autostart(std::move(name), std::move(args));
#endif
}

}  // namespace bx
