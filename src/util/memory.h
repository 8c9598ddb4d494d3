#pragma once
// Giving memory back to the system after a burst.

namespace tavrin {

// Returns the allocator's free memory to the system where the allocator keeps it otherwise
// (glibc holds freed memory in its arenas); a no-op elsewhere. Costs up to a few milliseconds
// on a large heap: call it after bursts, not per operation.
void releaseFreeMemory();

// Caps how many heaps glibc keeps for its threads (a no-op elsewhere); call once, before
// threads start. Each heap besides the first keeps its free top resident whatever
// releaseFreeMemory does, and short-lived threads spread a burst over many of them.
void useFewAllocatorArenas();

}  // namespace tavrin
