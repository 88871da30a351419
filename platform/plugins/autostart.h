// Start at login: one entry file per user that the system reads when the user logs in, an XDG
// autostart desktop entry (autostart/xdg_entry.h). The switch is on exactly while the file exists
// (autostart/login_entry.h). The launch agent of macOS (autostart/launch_agent.h) is the other
// mechanism of that switch; this program never writes one, and only its tests build it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace bx {

// The switch of one entry file, which also keeps an existing entry pointing at this program.
class LoginEntry : public Autostart {
 public:
  // When the entry exists but starts another program than this one (the program was moved or
  // renamed since it was written, so nothing would start at login), points it here, as its
  // mechanism says. True when it was rewritten, atomically; a missing entry stays missing.
  virtual Result<bool> refresh() = 0;
};

// The mechanism of this system: the XDG autostart entry. It resolves the canonical path of the
// running executable when it is made; a failure to resolve it is an error. `name` is the display
// name, which also names the entry file, and `args` are the arguments that follow the executable at
// login. The entry's folder is looked up anew on every call, in the environment the process was
// started with.
Result<std::unique_ptr<LoginEntry>> make_system_autostart(std::string name,
                                                          std::vector<std::string> args);

}  // namespace bx
