// macOS's <sys/random.h> has getentropy alone.
#ifndef TAVRIN_MACOS_SHIM_SYS_RANDOM_H
#define TAVRIN_MACOS_SHIM_SYS_RANDOM_H
#include_next <sys/random.h>
#undef GRND_NONBLOCK
#undef GRND_RANDOM
#undef GRND_INSECURE

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern ssize_t getrandom(void*, size_t, unsigned int) __attribute__((unavailable("Linux only: getentropy, at most 256 bytes a call")));
__END_DECLS
#endif
