#include "util/descriptors.h"

#include <sys/resource.h>

#include <climits>
#include <cstdint>

namespace tavrin {

void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max;
#ifdef __APPLE__
  // setrlimit refuses more than OPEN_MAX there, "unlimited" hard limit or not.
  if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
  if (want <= lim.rlim_cur) return;
  lim.rlim_cur = want;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

size_t descriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(lim.rlim_cur);
}

}  // namespace tavrin
