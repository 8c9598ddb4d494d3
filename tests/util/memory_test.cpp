// Memory freed after a burst goes back to the system when asked, including memory that a
// thread allocated in a heap of its own and that a live block keeps from the heap's top.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/sanitizer.h"
#include "util/memory.h"

namespace tavrin {
namespace {

long residentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, pages = -1;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = -1;
    std::fclose(f);
  }
  return pages < 0 ? -1 : pages * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(Memory, FreedBurstGoesBackWhenReleased) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc keeps freed memory from the system";
#endif
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer has an allocator of its own";
#endif
  constexpr size_t kBlocks = 32 * 1024, kBlock = 1024;  // 32 MiB, each block below any mmap threshold
  for (bool ownThread : {false, true}) {
    SCOPED_TRACE(ownThread ? "allocated on a thread of its own" : "allocated on the main thread");
    std::vector<void*> blocks(kBlocks);
    void* last = nullptr;
    auto burst = [&] {
      for (void*& b : blocks) {
        b = std::malloc(kBlock);
        std::memset(b, 0x5a, kBlock);
      }
      last = std::malloc(kBlock);  // stays live above the others, as long-lived objects do
      std::memset(last, 0x5a, kBlock);
    };
    if (ownThread)
      std::thread(burst).join();
    else
      burst();
    for (void* b : blocks) std::free(b);
    long before = residentKiB();
    releaseFreeMemory();
    long after = residentKiB();
    std::free(last);
    ASSERT_GT(before, 0);
    EXPECT_GT(before - after, long(kBlocks * kBlock / 1024) * 3 / 4) << before << " KiB before, " << after << " after";
  }
}

}  // namespace
}  // namespace tavrin
