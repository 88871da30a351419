/*
 * Asks glibc's malloc_trim to return free heap pages to the system.
 */
#include "platform/posix/memory.h"

#include <malloc.h>

namespace bx::posix {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace bx::posix
