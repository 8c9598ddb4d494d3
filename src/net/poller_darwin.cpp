// kqueue, with a user event for posted tokens.
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "net/poller.h"

namespace tavrin {
namespace {

constexpr uintptr_t kWakeIdent = 1;
// Events beyond one batch stay in the kernel's queue for the next wait.
constexpr int kMaxEvents = 256;

}  // namespace

Error Poller::init() {
  queue_ = Fd(::kqueue());
  if (!queue_) return sysError("cannot create an event queue", errno);
  struct kevent ev;
  // kqueue tells registrations apart by identifier and filter together, so this one cannot clash
  // with watching descriptor 1.
  EV_SET(&ev, kWakeIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  if (::kevent(queue_.get(), &ev, 1, nullptr, 0, nullptr) != 0) return sysError("cannot create an event queue", errno);
  return {};
}

Error Poller::watchFd(int fd, uint64_t token) {
  struct kevent evs[2];
  // Reading and writing are separate filters here, so one descriptor needs two registrations, and
  // one wait may report its token twice, once for each.
  EV_SET(&evs[0], fd, EVFILT_READ, EV_ADD | EV_CLEAR, 0, 0, reinterpret_cast<void*>(uintptr_t(token)));
  EV_SET(&evs[1], fd, EVFILT_WRITE, EV_ADD | EV_CLEAR, 0, 0, reinterpret_cast<void*>(uintptr_t(token)));
  if (::kevent(queue_.get(), evs, 2, nullptr, 0, nullptr) != 0) return sysError("cannot watch a connection", errno);
  return {};
}

void Poller::unwatchFd(int fd) {
  struct kevent evs[2];
  EV_SET(&evs[0], fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  EV_SET(&evs[1], fd, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  (void)::kevent(queue_.get(), evs, 2, nullptr, 0, nullptr);
}

void Poller::wake() {
  struct kevent ev;
  EV_SET(&ev, kWakeIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
  (void)::kevent(queue_.get(), &ev, 1, nullptr, 0, nullptr);
}

void Poller::drainWake() {}  // EV_CLEAR resets the user event once delivered

bool Poller::waitKernel(std::vector<Readiness>& out, int timeoutMs) {
  struct kevent evs[kMaxEvents];
  struct timespec ts;
  struct timespec* tp = nullptr;
  // A negative timeout leaves tp null, which kevent takes as no limit. Otherwise 1500 becomes 1 s
  // and 500000000 ns, as tv_nsec must stay below one second.
  if (timeoutMs >= 0) {
    ts.tv_sec = timeoutMs / 1000;
    ts.tv_nsec = long(timeoutMs % 1000) * 1000000;
    tp = &ts;
  }
  // On failure, an interrupting signal included, n is -1: the loop is skipped and false returned,
  // and wait() still hands over the posted tokens.
  int n = ::kevent(queue_.get(), nullptr, 0, evs, kMaxEvents, tp);
  bool woken = false;
  for (int i = 0; i < n; i++) {
    if (evs[i].filter == EVFILT_USER) {
      woken = true;
    } else {
      uint32_t r = evs[i].filter == EVFILT_READ ? kReadable : kWritable;
      // An end or error on either filter sets both bits, so the owner tries both directions and
      // learns the outcome from its own calls.
      if (evs[i].flags & (EV_EOF | EV_ERROR)) r |= kReadable | kWritable;
      out.push_back(Readiness{uint64_t(reinterpret_cast<uintptr_t>(evs[i].udata)), r});
    }
  }
  return woken;
}

}  // namespace tavrin
