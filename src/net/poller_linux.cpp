// epoll, with a wake-up descriptor for posted tokens.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "net/poller.h"

namespace tavrin {
namespace {

// No watched descriptor may use this token: waitKernel would take its events for the wake-up and
// never report them.
constexpr uint64_t kWakeToken = ~uint64_t(0);
constexpr int kMaxEvents = 256;

}  // namespace

Error Poller::init() {
  queue_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!queue_) return sysError("cannot create an event queue", errno);
  if (wake_.open()) return sysError("cannot create an event queue", errno);
  epoll_event ev{};
  // Without EPOLLET this is level-triggered: the wake-up is reported again on each wait until
  // drainWake consumes it.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, wake_.fd(), &ev) != 0)
    return sysError("cannot create an event queue", errno);
  return {};
}

Error Poller::watchFd(int fd, uint64_t token) {
  epoll_event ev{};
  // One registration serves both directions, so a single event may carry both bits. The kernel
  // adds EPOLLHUP and EPOLLERR unasked.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = token;
  if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return sysError("cannot watch a connection", errno);
  return {};
}

void Poller::unwatchFd(int fd) { (void)::epoll_ctl(queue_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Poller::wake() {
  wake_.signal();
}

void Poller::drainWake() {
  wake_.drain();
}

bool Poller::waitKernel(std::vector<Readiness>& out, int timeoutMs) {
  epoll_event evs[kMaxEvents];
  int n = ::epoll_wait(queue_.get(), evs, kMaxEvents, timeoutMs);
  bool woken = false;
  for (int i = 0; i < n; i++) {
    if (evs[i].data.u64 == kWakeToken) {
      woken = true;
    } else {
      uint32_t e = evs[i].events, r = 0;
      // EPOLLRDHUP counts as readable only, because a peer that stopped sending may still receive.
      // EPOLLHUP alone gives both bits, 1 | 2 = 3.
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r |= kReadable;
      if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) r |= kWritable;
      out.push_back(Readiness{evs[i].data.u64, r});
    }
  }
  return woken;
}

}  // namespace tavrin
