#include "util/memory.h"

// Any C library header defines __GLIBC__ on glibc; without one the checks below are false.
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under the address sanitizer, its own allocator serves every allocation and glibc's heap is never
// set up; glibc's trim would then set it up on first use, which is not safe from two threads at
// once, and there is nothing of glibc's to give back anyway.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIN_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace tavrin {

void releaseFreeMemory() {
#if defined(__GLIBC__) && !defined(TAVRIN_SANITIZER_ALLOCATOR)
  (void)malloc_trim(0);
#endif
}

void releasePages(void* p, size_t n) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t start = (uintptr_t(p) + page - 1) & ~(page - 1);
  uintptr_t end = (uintptr_t(p) + n) & ~(page - 1);
  if (end <= start) return;
#if defined(__linux__)
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);  // gone at once
#else
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE);
#endif
}

void useFewAllocatorArenas() {
#if defined(__GLIBC__) && !defined(TAVRIN_SANITIZER_ALLOCATOR)
  // Enough that the few threads busy at once (packets, the stack, relays) rarely share a heap's
  // lock; glibc's default is eight per core.
  constexpr int kAllocatorArenas = 4;
  (void)mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

}  // namespace tavrin
