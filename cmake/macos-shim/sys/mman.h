// <sys/mman.h> without Linux's mapping flags and calls.
#ifndef TAVRIN_MACOS_SHIM_SYS_MMAN_H
#define TAVRIN_MACOS_SHIM_SYS_MMAN_H
#include_next <sys/mman.h>
#undef MAP_STACK
#undef MAP_POPULATE
#undef MAP_GROWSDOWN
#undef MAP_HUGETLB
#undef MAP_LOCKED
#undef MAP_NORESERVE
#undef MADV_HUGEPAGE
#undef MADV_NOHUGEPAGE
#undef MADV_DONTDUMP

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern int memfd_create(const char*, unsigned int) __THROW __attribute__((unavailable("Linux only")));
__END_DECLS
#endif
