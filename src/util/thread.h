#pragma once
// Threads for connection-scoped work. They run with a small stack (256 KiB unless told otherwise),
// since a proxy keeps thousands of them mostly idle, and report failure to start as an error
// instead of throwing. Once a thread has ended, its stack's pages go back to the system.
#include <cstddef>
#include <functional>
#include <memory>

#include "util/error.h"

namespace tavrin {

inline constexpr size_t kTaskStackSize = 256 * 1024;

// Runs fn on a detached thread. fn must own everything it touches.
Error startTask(std::function<void()> fn, size_t stackSize = kTaskStackSize);

// A thread that is joined by join() or, at the latest, by the destructor.
class Task {
 public:
  Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  Error start(std::function<void()> fn, size_t stackSize = kTaskStackSize);
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
