/* Compiler and platform glue for lwIP. */
#ifndef TAVRIN_LWIP_ARCH_CC_H
#define TAVRIN_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "netstack_hooks.h"

/* The system headers already provide htons() and friends. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS
#define LWIP_ERRNO_STDINCLUDE           1
#define LWIP_TIMEVAL_PRIVATE            0

/* lwIP's default is rand(), unseeded: the same first ephemeral port in every process. */
#define LWIP_RAND()                     tavrin_netstack_random()

#define LWIP_PLATFORM_DIAG(x)           do { printf x; } while (0)
/* A broken invariant inside the stack is a bug of ours or of lwIP; going on would corrupt
 * memory shared by every connection of the process. */
#define LWIP_PLATFORM_ASSERT(x)                                                     \
  do {                                                                              \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                        \
  } while (0)

#endif /* TAVRIN_LWIP_ARCH_CC_H */
