// Handing memory that the process freed back to the system.
#pragma once

namespace bx::posix {

// Returns free heap memory to the system, as far as the allocator can; after a burst of work the
// process then shrinks back instead of keeping its peak for good.
void release_free_memory();

}  // namespace bx::posix
