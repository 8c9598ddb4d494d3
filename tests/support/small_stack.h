#pragma once
// Runs a piece of a test on a thread with a small stack, the size secondary threads get by
// default on macOS, so that anything recursing on input shows up as a crash here too.
#include <pthread.h>

#include <functional>

namespace tavrin::testing {

inline constexpr size_t kSmallStack = 512 * 1024;

// Runs fn on a new thread with stackSize bytes of stack and waits for it; false when the thread
// could not be started.
inline bool onSmallStack(const std::function<void()>& fn, size_t stackSize = kSmallStack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stackSize);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

}  // namespace tavrin::testing
