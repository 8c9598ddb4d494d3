// Connection threads come and go by the thousand; once a burst of them has ended, their stacks
// must not stay resident.
#include <alloca.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "util/thread.h"
#include "support/eventually.h"
#include "support/proc_counts.h"
#include "support/sanitizer.h"

namespace tavrin {
namespace {

using testing::eventually;
using testing::residentKiB;

// Holds every thread of a burst until all of them are running, so that none reuses a stack
// another one left.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  void arriveAndWait(int all) {
    std::unique_lock lk(mu);
    if (++arrived == all) cv.notify_all();
    cv.wait(lk, [&] { return arrived >= all; });
  }
};

// Uses `bytes` of the calling thread's stack.
void touchStack(size_t bytes) {
  auto* block = static_cast<volatile char*>(alloca(bytes));
  for (size_t i = 0; i < bytes; i += 1024) block[i] = char(i);
}

TEST(Task, EndedThreadsLeaveNoStackPagesResident) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer keeps stacks of its own";
#endif
  constexpr int kThreads = 200;
  constexpr size_t kTouched = 64 * 1024;
  for (bool detached : {true, false}) {
    SCOPED_TRACE(detached ? "startTask" : "Task");
    // The first thread starts whatever the process keeps for all later ones.
    ASSERT_FALSE(startTask([] {}));
    int threadsBefore = testing::threadCount();
    long before = residentKiB();

    Gate gate;
    std::atomic<int> done{0};
    auto body = [&] {
      touchStack(kTouched);
      gate.arriveAndWait(kThreads);
      done++;
    };
    {
      std::vector<std::unique_ptr<Task>> tasks;
      for (int i = 0; i < kThreads; i++) {
        if (detached) {
          ASSERT_FALSE(startTask(body));
        } else {
          tasks.push_back(std::make_unique<Task>());
          ASSERT_FALSE(tasks.back()->start(body));
        }
      }
      ASSERT_TRUE(eventually([&] { return done == kThreads; }));
    }  // the Tasks join here
    ASSERT_TRUE(testing::threadsSettleTo(threadsBefore));

    // 200 threads touched 12.5 MiB of stack between them; a few pages per thread staying
    // behind would be more than 2 MiB.
    long grown = 0;
    EXPECT_TRUE(eventually([&] { return (grown = residentKiB() - before) < 1024; }))
        << "still resident after the threads ended: " << grown << " KiB";
  }
}

}  // namespace
}  // namespace tavrin
