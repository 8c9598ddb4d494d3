#pragma once
// Giving memory back to the system after a burst.

#include <cstddef>

namespace tavrin {

// Returns the allocator's free memory to the system where the allocator keeps it otherwise
// (glibc holds freed memory in its arenas); a no-op elsewhere. Costs up to a few milliseconds
// on a large heap: call it after bursts, not per operation.
void releaseFreeMemory();

// Gives the whole pages inside [p, p + n) back to the system; the memory stays valid and reads
// as zero (Linux) or as anything (elsewhere) when next touched. For scratch buffers that an idle
// loop will fill again before reading.
void releasePages(void* p, size_t n);

// How long a packet loop stays quiet before the pages of its scratch buffers go back.
inline constexpr int kIdleReleaseMs = 5000;

// Caps how many heaps glibc keeps for its threads (a no-op elsewhere); call once, before
// threads start. Each heap besides the first keeps its free top resident whatever
// releaseFreeMemory does, and short-lived threads spread a burst over many of them.
void useFewAllocatorArenas();

}  // namespace tavrin
