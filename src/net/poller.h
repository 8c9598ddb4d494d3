#pragma once
// Readiness events for event-driven connection handling: one thread waits on a Poller for the
// tokens of whatever may have become readable, writable or broken, and then works each of
// them until its calls would block. Host sockets report through the kernel (epoll on Linux,
// kqueue on macOS); anything else (a user-space stack's connections) posts its token itself.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/mutex.h"
#include "util/wakeup.h"

namespace tavrin {

// A token that may have become ready, and how: kReadable covers end of stream and failures
// too; a posted token is both.
struct Readiness {
  uint64_t token;
  uint32_t events;
};
inline constexpr uint32_t kReadable = 1, kWritable = 2;

class Poller {
 public:
  static Result<std::unique_ptr<Poller>> create();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Reports fd under token whenever it becomes readable, writable or hung up, edge-triggered:
  // after a report, the owner works it until its calls would block before waiting again.
  // The descriptor must be unwatched before it is closed.
  Error watchFd(int fd, uint64_t token);
  void unwatchFd(int fd);

  // Any thread: token is ready; a thread in wait() wakes. Never blocks on the waiter.
  void post(uint64_t token);

  // Waits up to timeoutMs (-1: no limit) and appends the ready tokens to out (possibly with
  // repeats). One thread waits at a time.
  void wait(std::vector<Readiness>& out, int timeoutMs);

 private:
  Poller() = default;
  Error init();                // the platform's queue and wake-up source
  void wake();                 // makes the platform wait return
  void drainWake();            // consumes the wake-up once seen
  // Platform wait: kernel tokens into out; true when the wake-up fired.
  bool waitKernel(std::vector<Readiness>& out, int timeoutMs);

  Fd queue_;  // epoll or kqueue
  Wakeup wake_;  // epoll's wake-up source; kqueue has a user event instead
  Mutex mu_;
  std::vector<uint64_t> posted_ TAVRIN_GUARDED_BY(mu_);
  std::atomic<bool> wakePending_{false};
};

}  // namespace tavrin
