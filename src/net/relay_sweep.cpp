#include "net/relay_sweep.h"

#include "util/memory.h"

namespace tavrin {
namespace {

// Relays ended since the last return of free memory that make the next one worth its cost.
constexpr size_t kReleaseAfterEnded = 64;

}  // namespace

std::vector<uint64_t> staleRelays(const RelayTable& relays, Clock::time_point now) {
  std::vector<uint64_t> stale;
  for (auto& [id, r] : relays) {
    if (r->ab.done == r->ba.done) continue;
    const RelayDirection& open = r->ab.done ? r->ba : r->ab;
    if (now - open.lastByte >= r->limits->halfClosedIdle) stale.push_back(id);
  }
  return stale;
}

bool memoryWorthReleasing(size_t endedSinceRelease, const RelayTable& running) {
  return endedSinceRelease >= kReleaseAfterEnded || (endedSinceRelease > 0 && running.empty());
}

void releaseRelayMemory(RelayPools& pools, RelayTable& running) {
  pools.release();
  if (running.empty()) {
    RelayTable().swap(running);
  } else {
    running.rehash(0);  // as few buckets as the relays left need
  }
  releaseFreeMemory();
}

}  // namespace tavrin
