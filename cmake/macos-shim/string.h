// <string.h> as macOS has it: strlcpy and strlcat (Libc), none of glibc's own extensions.
#ifndef TAVRIN_MACOS_SHIM_STRING_H
#define TAVRIN_MACOS_SHIM_STRING_H
#include_next <string.h>
#ifdef __cplusplus
extern "C" {
#endif
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
#ifdef __cplusplus
}
#endif

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern void explicit_bzero(void*, size_t) __THROW __attribute__((unavailable("Linux only: secureZero (util/crypto.h)")));
extern void* mempcpy(void* __restrict, const void* __restrict, size_t) __THROW __attribute__((unavailable("Linux only: memcpy")));
__END_DECLS
#endif
