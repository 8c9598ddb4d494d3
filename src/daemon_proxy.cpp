// Proxy-mode tunnels and proxy-exit listeners held by the daemon.
#include "daemon.h"

namespace tavrin {

void closeProxy(Daemon& d, const std::string& id) {
  // Dropping the entries closes what they own.
  d.pm.erase(id);
  d.ph.erase(id);
}

}  // namespace tavrin
