/*
 * Tells its two forms apart by write_ alone: set for a pipe, empty for an eventfd, so open() fills
 * in both fields together.
 */
#include "util/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace tavrin {

Error Wakeup::open() {
#if defined(__linux__)
  Fd e(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!e) return sysError("cannot create a wake-up descriptor", errno);
  read_ = std::move(e);
  write_.reset();
#else
  int p[2];
  if (::pipe(p) != 0) return sysError("cannot create a wake-up pipe", errno);
  Fd r(p[0]), w(p[1]);
  for (int fd : p) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
      return sysError("cannot set up a wake-up pipe", errno);
  }
  // Assigned only once both ends are set up, so a failed open() leaves the earlier descriptors as
  // they were.
  read_ = std::move(r);
  write_ = std::move(w);
#endif
  return {};
}

void Wakeup::signal() const {
  if (write_) {
    char c = 1;
    (void)!::write(write_.get(), &c, 1);
  } else if (read_) {
    uint64_t one = 1;
    (void)!::write(read_.get(), &one, sizeof one);
  }
}

void Wakeup::drain() const {
  if (write_) {
    char buf[64];
    // With 100 bytes pending this reads 64, then 36, then fails with EAGAIN and stops.
    while (::read(read_.get(), buf, sizeof buf) > 0) {
    }
  } else if (read_) {
    uint64_t n;
    (void)!::read(read_.get(), &n, sizeof n);
  }
}

}  // namespace tavrin
