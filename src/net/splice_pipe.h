#pragma once
// Moves bytes from one host socket to another inside the kernel, through a pipe, so that a relay
// between two host connections never copies them into user space (splice on Linux). Where the
// platform has nothing of the kind, open() gives none and relays copy through a buffer.
#include <cstddef>
#include <memory>

#include "util/error.h"
#include "util/fd.h"

namespace tavrin {

class SplicePipe {
 public:
  // A pipe, or none when the platform cannot splice or no pipe could be made.
  static std::unique_ptr<SplicePipe> open();
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Takes what socket fd has received, up to the pipe's room: bytes taken, 0 at end of stream,
  // an error of kind WouldBlock when nothing is there yet, or another error. Never waits.
  Result<size_t> fillFrom(int fd);
  // Sends held bytes to socket fd: bytes sent (at least one), WouldBlock when it has no room,
  // or another error. Never waits.
  Result<size_t> drainTo(int fd);
  // Bytes taken and not yet sent.
  size_t held() const { return held_; }
  // Bytes the pipe can still take.
  size_t room() const { return capacity_ - held_; }

 private:
  SplicePipe(Fd r, Fd w, size_t capacity);
  Fd r_, w_;
  size_t capacity_;
  size_t held_ = 0;
};

// Pipes of this process open right now; each holds two descriptors.
size_t splicePipesOpen();

}  // namespace tavrin
