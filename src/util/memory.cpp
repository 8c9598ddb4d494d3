#include "util/memory.h"

// Any C library header defines __GLIBC__ on glibc; without one the checks below are false.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrin {

namespace {
// Enough that the few threads busy at once (packets, the stack, relays) rarely share a heap's
// lock; glibc's default is eight per core.
constexpr int kAllocatorArenas = 4;
}  // namespace

void releaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void useFewAllocatorArenas() {
#if defined(__GLIBC__)
  (void)mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace tavrin
