#pragma once
// Descriptors that a test's child processes must not inherit, made the way both Linux and
// macOS allow (macOS has no SOCK_CLOEXEC, accept4 or pipe2): created, then flagged with fcntl.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::test {

inline int markCloexec(int fd, bool nonBlocking = false) {
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

inline int cloexecSocket(int family, int type, bool nonBlocking = false) {
  return markCloexec(::socket(family, type, 0), nonBlocking);
}

inline int cloexecAccept(int listener) { return markCloexec(::accept(listener, nullptr, nullptr)); }

// pipe() with both ends close-on-exec; 0 on success, as pipe().
inline int cloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  markCloexec(fds[0]);
  markCloexec(fds[1]);
  return 0;
}

}  // namespace tavrin::test
