#include "util/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrin {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace tavrin
