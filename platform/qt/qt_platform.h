// The real desktop: windows with a web view, the tray icon, menus and message boxes on Qt 6.
// This header stays free of Qt so that the program's entry needs nothing of it.
#pragma once

#include <memory>

#include "platform/builder.h"

namespace bx::qt {

// argc and argv must outlive the process's event loop (the toolkit keeps them).
std::unique_ptr<Platform> make_platform(int& argc, char** argv);

}  // namespace bx::qt
