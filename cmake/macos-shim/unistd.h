// <unistd.h> without Linux's own calls. getentropy is in <sys/random.h> on macOS (and on glibc
// in both), so the shim leaves it here as well.
#ifndef TAVRIN_MACOS_SHIM_UNISTD_H
#define TAVRIN_MACOS_SHIM_UNISTD_H
#include_next <unistd.h>

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern int pipe2(int[2], int) __THROW __attribute__((unavailable("Linux only: pipe, then fcntl")));
extern int dup3(int, int, int) __THROW __attribute__((unavailable("Linux only: dup2, then fcntl")));
extern __pid_t gettid(void) __THROW __attribute__((unavailable("Linux only: pthread_threadid_np on macOS")));
extern int syncfs(int) __THROW __attribute__((unavailable("Linux only: fsync")));
__END_DECLS
#endif
