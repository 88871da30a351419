// The console is platform/posix/console.h; this path stays only until the last includes of it
// (in platform/qt/) point there.
#pragma once

#include "platform/posix/console.h"
