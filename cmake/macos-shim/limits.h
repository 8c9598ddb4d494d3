// <limits.h> as macOS has it: OPEN_MAX from <sys/syslimits.h>; no HOST_NAME_MAX.
#ifndef TAVRIN_MACOS_SHIM_LIMITS_H
#define TAVRIN_MACOS_SHIM_LIMITS_H
#include_next <limits.h>
#undef OPEN_MAX
#define OPEN_MAX 10240
#undef HOST_NAME_MAX
#endif
