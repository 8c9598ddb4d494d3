// Memory freed after a burst goes back to the system when asked, including memory that a
// thread allocated in a heap of its own and that a live block keeps from the heap's top; and
// a scratch buffer's pages go back while the buffer stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/proc_counts.h"
#include "support/sanitizer.h"
#include "util/memory.h"

namespace tavrin {
namespace {

using testing::residentKiB;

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


// Only whole pages inside the range go: bytes sharing a page with its ends keep their values,
// so a buffer inside a larger allocation can give its pages back without touching neighbours.
TEST(Memory, ReleasedPagesGoBackAndNeighboursKeepTheirBytes) {
#if !defined(__linux__)
  GTEST_SKIP() << "residency is read from /proc";
#endif
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer's shadow memory would blur the figure";
#endif
  constexpr size_t kSize = 16 << 20;
  std::vector<uint8_t> whole(kSize + 2 * 4096);
  std::memset(whole.data(), 0x5a, whole.size());
  uint8_t* start = whole.data() + 4096 + 123;  // neither end on a page boundary
  size_t len = kSize - 246;
  long before = residentKiB();
  releasePages(start, len);
  long after = residentKiB();
  EXPECT_GT(before - after, long(kSize / 1024) * 3 / 4) << before << " KiB before, " << after << " after";
  for (size_t i = 0; i < size_t(start - whole.data()); ++i) ASSERT_EQ(whole[i], 0x5a) << i;
  for (size_t i = size_t(start - whole.data()) + len; i < whole.size(); ++i) ASSERT_EQ(whole[i], 0x5a) << i;
  // The first and last bytes of the range share pages with the neighbours: they stay too.
  EXPECT_EQ(start[0], 0x5a);
  EXPECT_EQ(start[len - 1], 0x5a);
  start[len / 2] = 1;  // and the released pages are still ours to write
  EXPECT_EQ(start[len / 2], 1);
}

// Packet loops and relay threads give memory back on their own schedules, so the first calls
// may come from several threads at once (under the address sanitizer, before glibc's heap
// was ever set up).
TEST(Memory, ReleasingFromManyThreadsAtOnceIsSafe) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      ready++;
      while (ready < kThreads) {
      }
      releaseFreeMemory();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace tavrin
