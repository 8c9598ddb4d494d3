#include "net/context.h"

#include <map>
#include <thread>

#include "util/mutex.h"

namespace tavrin {

struct Context::Hook::State {
  Mutex mu;
  CondVar cv;
  bool canceled TAVRIN_GUARDED_BY(mu) = false;
  Deadline deadline = kNoDeadline;  // set before the state is shared, then only read
  std::map<uint64_t, std::function<void()>> hooks TAVRIN_GUARDED_BY(mu);
  uint64_t nextID TAVRIN_GUARDED_BY(mu) = 1;
  uint64_t firing TAVRIN_GUARDED_BY(mu) = 0;  // id of the hook that cancel() is running right now
  std::thread::id firingThread TAVRIN_GUARDED_BY(mu);
  Hook parentHook TAVRIN_GUARDED_BY(mu);  // keeps this context registered with its parent
};

Context::Hook::Hook(Hook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    Hook dead(std::move(*this));
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Hook::~Hook() {
  if (!s_ || id_ == 0) return;
  UniqueLock lk(s_->mu);
  if (s_->hooks.erase(id_) > 0) return;
  // cancel() took the hook already; wait until it has finished running it, unless that is us.
  while (s_->firing == id_ && s_->firingThread != std::this_thread::get_id()) s_->cv.wait(lk);
}

Context Context::withCancel(const Context& parent) {
  return withDeadline(parent, kNoDeadline);
}

Context Context::withDeadline(const Context& parent, Deadline d) {
  Context c;
  c.s_ = std::make_shared<Hook::State>();
  c.s_->deadline = std::min(d, parent.deadline());
  if (parent.s_) {
    std::weak_ptr<Hook::State> weak = c.s_;
    Hook h = parent.onCancel([weak] {
      Context child;
      child.s_ = weak.lock();
      if (child.s_) child.cancel();
    });
    MutexLock lk(c.s_->mu);
    c.s_->parentHook = std::move(h);
  }
  return c;
}

Context Context::withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

Deadline Context::deadline() const { return s_ ? s_->deadline : kNoDeadline; }

void Context::cancel() const {
  if (!s_) return;
  UniqueLock lk(s_->mu);
  if (s_->canceled) return;
  s_->canceled = true;
  Hook parent = std::move(s_->parentHook);
  while (!s_->hooks.empty()) {
    auto it = s_->hooks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    s_->hooks.erase(it);
    s_->firing = id;
    s_->firingThread = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    s_->firing = 0;
    s_->cv.notify_all();
  }
  lk.unlock();
  // parent's hook is dropped here, outside our lock: it takes the parent's lock.
}

Error Context::err() const {
  if (!s_) return {};
  {
    MutexLock lk(s_->mu);
    if (s_->canceled) return Error("context canceled", ErrKind::Canceled);
  }
  if (s_->deadline != kNoDeadline && Clock::now() >= s_->deadline)
    return Error("context deadline exceeded", ErrKind::Timeout);
  return {};
}

Context::Hook Context::onCancel(std::function<void()> fn) const {
  Hook h;
  if (!s_) return h;
  UniqueLock lk(s_->mu);
  if (s_->canceled) {
    lk.unlock();
    fn();
    return h;
  }
  h.s_ = s_;
  h.id_ = s_->nextID++;
  s_->hooks.emplace(h.id_, std::move(fn));
  return h;
}

}  // namespace tavrin
