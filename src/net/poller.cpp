#include "net/poller.h"

namespace tavrin {

Result<std::unique_ptr<Poller>> Poller::create() {
  std::unique_ptr<Poller> p(new Poller());
  if (Error err = p->init()) return err;
  return p;
}

Poller::~Poller() = default;

void Poller::post(uint64_t token) {
  {
    MutexLock lk(mu_);
    posted_.push_back(token);
  }
  // One wake-up per round of posts: the waiter clears the flag before it takes the posts, so
  // a post after that takes its own wake-up.
  if (!wakePending_.exchange(true)) wake();
}

void Poller::wait(std::vector<Readiness>& out, int timeoutMs) {
  // The wake-up is consumed before the flag clears: the other way round, a post in between
  // would leave the flag set with its wake-up consumed, and later posts would wake nobody.
  if (waitKernel(out, timeoutMs)) {
    drainWake();
    wakePending_.store(false);
  }
  MutexLock lk(mu_);
  for (uint64_t t : posted_) out.push_back(Readiness{t, kReadable | kWritable});
  posted_.clear();
}

}  // namespace tavrin
