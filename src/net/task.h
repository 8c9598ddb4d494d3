#pragma once
// Threads for connection-scoped work. They run with a small stack (256 KiB), since a proxy keeps
// thousands of them mostly idle, and report failure to start as an error instead of throwing.
#include <functional>
#include <memory>

#include "util/error.h"

namespace tavrin {

// Runs fn on a detached thread. fn must own everything it touches.
Error startTask(std::function<void()> fn);

// A thread that is joined by join() or, at the latest, by the destructor.
class Task {
 public:
  Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  Error start(std::function<void()> fn);
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
