#pragma once
// The one way to wake a thread that sits in poll() (or another readiness wait): a descriptor
// that turns readable when signal() is called and stays readable until drain(). An eventfd on
// Linux; a non-blocking pipe elsewhere. Both descriptors are close-on-exec.
#include "util/error.h"
#include "util/fd.h"

namespace tavrin {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(Wakeup&&) noexcept = default;
  Wakeup& operator=(Wakeup&&) noexcept = default;

  // Makes the descriptors; an error names what the system refused.
  Error open();
  bool isOpen() const { return bool(read_); }
  // The descriptor to wait on for readability.
  int fd() const { return read_.get(); }
  // Never blocks: a full pipe is already readable. Safe in a signal handler.
  void signal() const;
  // Takes every signal so far, so that the descriptor is no longer readable.
  void drain() const;

 private:
  Fd read_;
  Fd write_;  // the pipe's write end; empty where read_ is an eventfd, which is both
};

}  // namespace tavrin
