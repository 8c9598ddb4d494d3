#pragma once
// The sync loop: each network's controller asked for its configuration, which is then applied.
#include <chrono>
#include <string>

#include "daemon/daemon.h"

namespace tavrin {

// The sync loop: a pass every 2 seconds, on a thread of its own, forever.
[[nodiscard]] Error startSyncLoop(Daemon& d);
// One sync of one network with its controller. Called with d.mu held.
void syncOne(Daemon& d, Network& n);

// What the loop keeps from one pass to the next.
struct LoopState {
  std::chrono::steady_clock::time_point previousStart;
  std::string lastLAN;
};
LoopState newLoopState(const Daemon& d);
// One pass of the loop (takes d.mu itself).
void loopPass(Daemon& d, LoopState& ls);

}  // namespace tavrin
