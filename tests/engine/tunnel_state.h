#pragma once
// What a test looks at of a tunnel's guarded state, copied under the tunnel's lock: the
// engine's calls take that lock themselves, so a test never holds it across one.
#include <map>
#include <string>
#include <vector>

#include "engine/engine_unix.h"
#include "util/mutex.h"

namespace tavrin::test {

struct TunnelState {
  std::map<std::string, std::string> last;
  bool routed = false;
  std::string routeEP;
  std::vector<hostRoute> pinned;
  bool serving = false;
};

inline TunnelState stateOf(tunnel& tn) {
  MutexLock lk(tn.mu);
  return TunnelState{tn.last, tn.routed, tn.routeEP, tn.pinned, tn.serving};
}

}  // namespace tavrin::test
