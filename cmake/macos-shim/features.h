// glibc's feature macros are needed by its own headers, but code must not see a glibc: macOS
// has none.
#include_next <features.h>
#undef __GLIBC__
#undef __GLIBC_MINOR__
