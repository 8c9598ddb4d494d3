#pragma once
// The one owner of a file descriptor: closes it exactly once, when replaced or destroyed; and
// the one loop that writes a whole buffer to a descriptor.
#include <unistd.h>

#include <string_view>
#include <utility>

#include "util/error.h"

namespace tavrin {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all of data to fd, again after interruptions and short writes. A failure is
// "write <what>: <the system's text>", of the kind its errno stands for.
Error writeAll(int fd, std::string_view data, std::string_view what);

}  // namespace tavrin
