// <fcntl.h> without Linux's pipe sizes, splicing and special open flags.
#ifndef TAVRIN_MACOS_SHIM_FCNTL_H
#define TAVRIN_MACOS_SHIM_FCNTL_H
#include_next <fcntl.h>
#undef F_SETPIPE_SZ
#undef F_GETPIPE_SZ
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#undef SPLICE_F_MOVE
#undef SPLICE_F_NONBLOCK
#undef SPLICE_F_MORE

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern __ssize_t splice(int, __off64_t*, int, __off64_t*, size_t, unsigned int) __attribute__((unavailable("Linux only: splice lives in net/splice_pipe_linux.cpp")));
extern __ssize_t vmsplice(int, const struct iovec*, size_t, unsigned int) __attribute__((unavailable("Linux only")));
extern __ssize_t tee(int, int, size_t, unsigned int) __attribute__((unavailable("Linux only")));
__END_DECLS
#endif
