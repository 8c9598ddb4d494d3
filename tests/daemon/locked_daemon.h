#pragma once
// Reading the daemon record's maps from a test, under the daemon's lock as its own threads do.
#include <cstddef>
#include <memory>
#include <string>

#include "daemon/daemon.h"
#include "util/mutex.h"

namespace tavrin::testing {

// How many entries the map holds for id, and the entry (at() throws for a missing one).
template <class Map>
size_t lockedCount(Daemon& d, Map Daemon::*map, const std::string& id) {
  MutexLock lk(d.mu);
  return (d.*map).count(id);
}
template <class Map>
typename Map::mapped_type lockedAt(Daemon& d, Map Daemon::*map, const std::string& id) {
  MutexLock lk(d.mu);
  return (d.*map).at(id);
}

}  // namespace tavrin::testing
