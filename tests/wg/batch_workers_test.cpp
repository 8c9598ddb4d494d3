// Sharing a batch's work out over helper threads.
#include "wg/batch_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tavrin::wg {
namespace {

using namespace std::chrono_literals;

// Every index is worked exactly once, helpers take part, and two callers at once both finish:
// the second works its own batch instead of waiting for the first.
TEST(BatchWorkers, CoverEveryIndexOnceAndShare) {
  BatchWorkers workers(2);
  constexpr size_t kN = 64;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int round = 0; round < 20; round++) {
    std::vector<std::atomic<int>> seen1(kN), seen2(kN);
    auto batch = [&](std::vector<std::atomic<int>>& seen, bool slow) {
      workers.forEach(kN, [&](size_t begin, size_t end) {
        {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
        }
        if (slow) std::this_thread::sleep_for(200us);  // long enough for the helpers to join in
        for (size_t i = begin; i < end; i++) seen[i]++;
      });
    };
    std::thread other([&] { batch(seen2, false); });
    batch(seen1, true);
    other.join();
    for (size_t i = 0; i < kN; i++) {
      ASSERT_EQ(seen1[i].load(), 1) << "round " << round << ", index " << i;
      ASSERT_EQ(seen2[i].load(), 1) << "round " << round << ", index " << i;
    }
  }
  EXPECT_GT(threads.size(), 2u) << "no helper took part";  // the caller, the other and helpers
}

// Without helpers, and for batches too small to share, the caller does it all.
TEST(BatchWorkers, SmallBatchesAndNoHelpersStayOnTheCaller) {
  BatchWorkers none(0), some(2);
  for (BatchWorkers* w : {&none, &some}) {
    for (size_t n : {size_t(0), size_t(1), size_t(5)}) {
      size_t covered = 0;
      const std::thread::id caller = std::this_thread::get_id();
      w->forEach(n, [&](size_t begin, size_t end) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        covered += end - begin;
      });
      EXPECT_EQ(covered, n);
    }
  }
  std::set<std::thread::id> threads;
  none.forEach(64, [&](size_t, size_t) { threads.insert(std::this_thread::get_id()); });
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace tavrin::wg
