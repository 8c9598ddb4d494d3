#pragma once
// Giving memory back to the system after a burst.

namespace tavrin {

// Returns the allocator's free memory to the system where the allocator keeps it otherwise
// (glibc holds freed memory in its arenas); a no-op elsewhere. Costs up to a few milliseconds
// on a large heap: call it after bursts, not per operation.
void releaseFreeMemory();

}  // namespace tavrin
