/*
 * Drains a buffer into a descriptor by shrinking the view after each write.
 */
#include "util/fd.h"

#include <cerrno>
#include <string>

namespace tavrin {

// On failure, a leading part of data may already have been written.
Error writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write " + std::string(what), errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tavrin
