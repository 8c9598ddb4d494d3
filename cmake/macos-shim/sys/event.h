// kqueue, as xnu's bsd/sys/event.h declares it for user space.
#ifndef TAVRIN_MACOS_SHIM_SYS_EVENT_H
#define TAVRIN_MACOS_SHIM_SYS_EVENT_H
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// Filter numbers are negative, so they need the signed 16-bit filter field; the sequence jumps
// from -10 to -12.
#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_AIO (-3)
#define EVFILT_VNODE (-4)
#define EVFILT_PROC (-5)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)
#define EVFILT_MACHPORT (-8)
#define EVFILT_FS (-9)
#define EVFILT_USER (-10)
#define EVFILT_VM (-12)

// Each flag is a separate bit, so they combine with OR: EV_ADD | EV_CLEAR is 0x0021. EV_EOF takes
// the top bit of the unsigned 16-bit flags field.
#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_RECEIPT 0x0040
#define EV_DISPATCH 0x0080
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

// These belong in fflags: NOTE_TRIGGER needs bit 24, which the 16-bit flags field would lose.
#define NOTE_TRIGGER 0x01000000
#define NOTE_LOWAT 0x00000001

// Field order and widths are the kernel's binary interface; with 64-bit pointers they add up to
// 8+2+2+4+8+8 = 32 bytes, without padding.
struct kevent {
  uintptr_t ident;
  int16_t filter;
  uint16_t flags;
  uint32_t fflags;
  intptr_t data;
  void* udata;
};

// The local pointer evaluates kevp once, and do/while (0) makes the macro a single statement, even
// under an unbraced if.
#define EV_SET(kevp, a, b, c, d, e, f)         \
  do {                                         \
    struct kevent* __kevp__ = (kevp);          \
    __kevp__->ident = (a);                     \
    __kevp__->filter = (int16_t)(b);           \
    __kevp__->flags = (uint16_t)(c);           \
    __kevp__->fflags = (uint32_t)(d);          \
    __kevp__->data = (e);                      \
    __kevp__->udata = (f);                     \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif
int kqueue(void);
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);
#ifdef __cplusplus
}
#endif
#endif
