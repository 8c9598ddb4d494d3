#include "util/thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "util/memory.h"
#include "util/mutex.h"

namespace tavrin {
namespace {

// Threads run on stacks this file maps itself. The C library would cache the stacks of exited
// threads (glibc: up to 40 MiB of them), each keeping resident the pages its thread last used
// near its top; after a burst of short-lived connection threads that memory never went back.
// Stacks kept here for reuse hold no resident pages at all.
struct Stack {
  void* map = nullptr;  // the whole mapping, guard page first
  size_t mapSize = 0;
  void* low() const { return static_cast<char*>(map) + pageSize(); }
  size_t size() const { return mapSize - pageSize(); }
  static size_t pageSize() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
  }
};

class StackPool {
 public:
  // Stacks kept mapped for the next threads; more are unmapped.
  static constexpr size_t kKept = 32;

  Result<Stack> take(size_t size) {
    size_t page = Stack::pageSize();
    size = std::max<size_t>(size, PTHREAD_STACK_MIN);
    size = (size + page - 1) / page * page;
    {
      MutexLock lk(mu_);
      for (size_t i = 0; i < free_.size(); i++) {
        if (free_[i].size() != size) continue;
        Stack s = free_[i];
        free_[i] = free_.back();
        free_.pop_back();
        return s;
      }
    }
    int flags = MAP_PRIVATE | MAP_ANON;
#ifdef MAP_STACK
    flags |= MAP_STACK;
#endif
    void* map = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (map == MAP_FAILED) return sysError("cannot start thread: no memory for its stack", errno);
    // The guard page below the stack turns an overflow into a crash rather than corruption.
    if (mprotect(map, page, PROT_NONE) != 0) {
      int err = errno;
      munmap(map, size + page);
      return sysError("cannot start thread: cannot guard its stack", err);
    }
    return Stack{map, size + page};
  }

  // For a stack whose thread has been joined.
  void give(Stack s) {
    releasePages(s.low(), s.size());
    MutexLock lk(mu_);
    if (free_.size() < kKept) {
      free_.push_back(s);
      return;
    }
    munmap(s.map, s.mapSize);
  }

 private:
  Mutex mu_;
  std::vector<Stack> free_ TAVRIN_GUARDED_BY(mu_);
};

// Never destroyed: threads may still end while the process exits.
StackPool& stackPool() {
  static auto* pool = new StackPool;
  return *pool;
}

struct Start {
  std::function<void()> fn;
  Stack stack;
  bool detached;
};

// Threads of startTask end without anyone waiting for them, yet their stacks can go back to the
// pool only once they have been joined. A reaper thread joins them as they end; it runs only
// while there is joining to do and leaves after a quiet second.
class Reaper {
 public:
  void ended(pthread_t thread, Stack stack) {
    MutexLock lk(mu_);
    ended_.push_back({thread, stack});
    if (running_) {
      cv_.notify_one();
      return;
    }
    // Without a reaper the ended threads wait in the list for the next chance to start one.
    running_ = startReaper();
  }

 private:
  struct Ended {
    pthread_t thread;
    Stack stack;
  };
  static constexpr size_t kStack = 64 * 1024;
  static constexpr auto kLinger = std::chrono::seconds(1);

  bool startReaper() TAVRIN_REQUIRES(mu_) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, [](void* self) -> void* {
      static_cast<Reaper*>(self)->run();
      return nullptr;
    }, this);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  void run() {
    std::vector<Ended> batch;
    UniqueLock lk(mu_);
    for (;;) {
      auto deadline = std::chrono::steady_clock::now() + kLinger;
      while (ended_.empty() && cv_.wait_until(lk, deadline) != std::cv_status::timeout) {
      }
      if (ended_.empty()) {
        running_ = false;
        return;
      }
      batch.swap(ended_);
      lk.unlock();
      // Each has returned from its function; the join waits only for its exit.
      for (const Ended& e : batch) {
        pthread_join(e.thread, nullptr);
        stackPool().give(e.stack);
      }
      batch.clear();
      lk.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::vector<Ended> ended_ TAVRIN_GUARDED_BY(mu_);
  bool running_ TAVRIN_GUARDED_BY(mu_) = false;
};

// Never destroyed, like the pool.
Reaper& reaper() {
  static auto* r = new Reaper;
  return *r;
}

void* runFn(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  start->fn();
  start->fn = nullptr;  // what the function held goes before the thread is handed over
  if (start->detached) reaper().ended(pthread_self(), start->stack);
  return nullptr;
}

Error spawn(std::function<void()> fn, size_t stackSize, bool detached, pthread_t* out, Stack* stackOut) {
  auto taken = stackPool().take(stackSize);
  if (!taken) return taken.error();
  Stack stack = *taken;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) {
    stackPool().give(stack);
    return sysError("cannot start thread", rc);
  }
  // Every thread is created joinable, those of startTask too: see Reaper.
  pthread_attr_setstack(&attr, stack.low(), stack.size());
  auto* arg = new Start{std::move(fn), stack, detached};
  pthread_t t;
  int rc = pthread_create(&t, &attr, runFn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    stackPool().give(stack);
    return sysError("cannot start thread", rc);
  }
  if (out) *out = t;
  if (stackOut) *stackOut = stack;
  return {};
}

}  // namespace

struct Task::Impl {
  pthread_t thread;
  Stack stack;
};

Task::Task() = default;
Task::~Task() { join(); }

Error startTask(std::function<void()> fn, size_t stackSize) {
  return spawn(std::move(fn), stackSize, true, nullptr, nullptr);
}

Error Task::start(std::function<void()> fn, size_t stackSize) {
  join();
  pthread_t t{};
  Stack stack;
  if (Error err = spawn(std::move(fn), stackSize, false, &t, &stack)) return err;
  impl_ = std::make_unique<Impl>(Impl{t, stack});
  return {};
}

void Task::join() {
  if (!impl_) return;
  pthread_join(impl_->thread, nullptr);
  stackPool().give(impl_->stack);
  impl_.reset();
}

}  // namespace tavrin
