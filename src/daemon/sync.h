#pragma once
// The sync loop: each network's controller asked for its configuration, which is then applied.
#include <chrono>
#include <string>

#include "daemon/daemon.h"
#include "util/mutex.h"

namespace tavrin {

// The sync loop: a pass every 2 seconds, on a thread of its own, forever.
[[nodiscard]] Error startSyncLoop(Daemon& d);
// One sync of one network with its controller.
void syncOne(Daemon& d, Network& n) TAVRIN_REQUIRES(d.mu);

// What the loop keeps from one pass to the next.
struct LoopState {
  std::chrono::steady_clock::time_point previousStart;
  std::string lastLAN;
};
LoopState newLoopState(const Daemon& d);
// One pass of the loop.
void loopPass(Daemon& d, LoopState& ls) TAVRIN_EXCLUDES(d.mu);

}  // namespace tavrin
