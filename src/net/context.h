#pragma once
// Context: the deadline and cancellation that a caller hands to a blocking operation (a dial,
// a name lookup). Contexts form a tree: cancelling one cancels its children. Passing a deadline
// does not start any timer; operations wait at most until it. Cancellation wakes waiters through
// hooks registered with onCancel(), so each implementation chooses its own way to be woken.
#include <chrono>
#include <functional>
#include <memory>

#include "util/error.h"

namespace tavrin {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

class Context {
 public:
  // The background context: no deadline, never cancelled.
  Context() = default;

  static Context withCancel(const Context& parent);
  static Context withDeadline(const Context& parent, Deadline d);
  static Context withTimeout(const Context& parent, Clock::duration d);

  // The earliest deadline of this context and its parents, kNoDeadline for none.
  Deadline deadline() const;
  // Cancels this context and its children. Safe from any thread; later calls do nothing.
  // Call it when the operation the context served is over, to release its parent's hook.
  void cancel() const;
  // No error while the context is live; "context canceled" (ErrKind::Canceled) after cancel(),
  // "context deadline exceeded" (ErrKind::Timeout) once the deadline has passed.
  Error err() const;
  bool canCancel() const { return bool(s_); }

  // Runs fn once when the context is cancelled (at once, on this thread, when it already is).
  // The hook is removed when the returned handle is destroyed; after that fn is not running and
  // will not run. fn must not destroy its own handle.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept;
    Hook& operator=(Hook&&) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> s_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Hook onCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<Hook::State> s_;
};

}  // namespace tavrin
