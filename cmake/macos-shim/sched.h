// <sched.h> without Linux's namespaces and clone flags.
#ifndef TAVRIN_MACOS_SHIM_SCHED_H
#define TAVRIN_MACOS_SHIM_SCHED_H
#include_next <sched.h>
#undef CLONE_NEWNET
#undef CLONE_NEWNS
#undef CLONE_NEWUSER
#undef CLONE_NEWPID
#undef CLONE_NEWUTS
#undef CLONE_VM
#undef CLONE_FILES

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern int unshare(int) __THROW __attribute__((unavailable("Linux only: namespaces")));
extern int setns(int, int) __THROW __attribute__((unavailable("Linux only: namespaces")));
extern int sched_getcpu(void) __THROW __attribute__((unavailable("Linux only")));
__END_DECLS
#endif
