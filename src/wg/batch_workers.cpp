#include "wg/batch_workers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/thread.h"

namespace tavrin::wg {
namespace {

// Packets per slice: a few microseconds of cipher work, so a slice outweighs the cost of
// handing it to another core, and a batch of a few dozen packets still spreads.
constexpr size_t kSlice = 4;
// Batches smaller than this are not worth waking anyone for.
constexpr size_t kMinShared = 3 * kSlice;
constexpr size_t kMaxHelpers = 3;
constexpr size_t kHelperStack = 256 * 1024;
// How long a helper watches for the next batch before it sleeps: under load batches follow
// each other closely, and waking a sleeping thread costs about as much as a slice's work.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(50);
// Checks of the helpers' progress before the caller yields its core: a helper inside a
// batch is at most one slice from done, unless it lost its core.
constexpr int kSpinsBeforeYield = 2000;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

size_t defaultBatchHelpers() {
  size_t cores = std::thread::hardware_concurrency();
  if (cores < 4) return 0;
  return std::min(cores - 2, kMaxHelpers);
}

BatchWorkers::BatchWorkers(size_t helpers) : helpers_(std::min(helpers, kMaxHelpers)) {}

BatchWorkers::~BatchWorkers() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t->join();
}

void BatchWorkers::start() {
  MutexLock lk(mu_);
  if (started_) return;
  started_ = true;
  for (size_t i = 0; i < helpers_; i++) {
    auto t = std::make_unique<Task>();
    // A helper that cannot start leaves its share to the others and the caller.
    if (t->start([this] { helperLoop(); }, kHelperStack)) break;
    threads_.push_back(std::move(t));
  }
}

void BatchWorkers::forEach(size_t n, const std::function<void(size_t, size_t)>& work) {
  if (helpers_ == 0 || n < kMinShared || sharing_.exchange(true, std::memory_order_acquire)) {
    if (n > 0) work(0, n);
    return;
  }
  start();
  work_ = &work;
  n_ = n;
  next_ = 0;
  done_ = 0;
  open_ = true;
  generation_++;
  if (sleepers_ > 0) {
    MutexLock lk(mu_);
    wake_.notify_all();
  }
  take();
  // Every slice is taken. Helpers that come now find the batch closed; the ones inside finish
  // their slice, and then nobody reads the batch any more: it may go out of scope.
  open_ = false;
  for (int spins = 0; done_ != n || inside_ != 0; spins++) {
    if (spins < kSpinsBeforeYield) {
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  work_ = nullptr;
  sharing_.store(false, std::memory_order_release);
}

void BatchWorkers::take() {
  for (;;) {
    size_t begin = next_.fetch_add(kSlice);
    if (begin >= n_) return;
    size_t end = std::min(n_, begin + kSlice);
    (*work_)(begin, end);
    done_ += end - begin;
  }
}

void BatchWorkers::helperLoop() {
  uint64_t seen = generation_;
  while (!stopping_) {
    // Watch for the next batch a little, then sleep until one comes.
    auto until = std::chrono::steady_clock::now() + kWatchBeforeSleep;
    while (generation_ == seen && !stopping_ && std::chrono::steady_clock::now() < until) cpuRelax();
    if (generation_ == seen && !stopping_) {
      UniqueLock lk(mu_);
      sleepers_++;
      while (generation_ == seen && !stopping_) wake_.wait(lk);
      sleepers_--;
    }
    if (stopping_) return;
    seen = generation_;
    // Counted in first, then the batch checked: a caller that closed it before sees this one
    // inside and waits; one that closes it after finds it done with it.
    inside_++;
    if (open_) take();
    inside_--;
  }
}

}  // namespace tavrin::wg
