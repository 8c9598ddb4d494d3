/*
 * Runs a function on a new pthread with a chosen stack size: spawn() moves it to the heap and
 * runFn() takes it over on the new thread. startTask() detaches that thread, while a Task keeps
 * its handle and joins it at the latest on destruction.
 */
#include "net/task.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace tavrin {
namespace {

void* runFn(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

Error spawn(std::function<void()> fn, size_t stackSize, bool detached, pthread_t* out) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return sysError("cannot start thread", rc);
  pthread_attr_setstacksize(&attr, stackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Belongs to the new thread once pthread_create succeeds; after a failure no thread will free
  // it, so the error path does.
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(&t, &attr, runFn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return sysError("cannot start thread", rc);
  }
  if (out) *out = t;
  return {};
}

}  // namespace

struct Task::Impl {
  pthread_t thread;
};

Task::Task() = default;
Task::~Task() { join(); }

Error startTask(std::function<void()> fn, size_t stackSize) {
  return spawn(std::move(fn), stackSize, true, nullptr);
}

Error Task::start(std::function<void()> fn, size_t stackSize) {
  // Waits for an earlier thread, whose handle would otherwise be overwritten unjoined.
  join();
  pthread_t t{};
  if (Error err = spawn(std::move(fn), stackSize, false, &t)) return err;
  impl_ = std::make_unique<Impl>(Impl{t});
  return {};
}

void Task::join() {
  if (!impl_) return;
  pthread_join(impl_->thread, nullptr);
  impl_.reset();
}

}  // namespace tavrin
