// Fatal errors are platform/posix/fatal.h; this path stays only until the last includes of it (in
// platform/qt/ and platform/plugins/) point there.
#pragma once

#include "platform/posix/fatal.h"
