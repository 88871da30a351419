#pragma once

#include <functional>
#include <memory>

#include "platform/builder.h"

namespace bx {

// The process entry: the starting environment kept for the agent, descriptors 0 to 2 open (on
// /dev/null when closed), SIGPIPE ignored, then app_main on the platform that make_platform gives.
// A fatal error on the main thread ends the process with status 101 after one report on standard
// error.
[[noreturn]] void run_shell(const std::function<std::unique_ptr<Platform>()>& make_platform);

}  // namespace bx
