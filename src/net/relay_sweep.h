#pragma once
// The idle sweep of a relay thread, once a second: relays whose one direction has ended and
// whose other fell silent end, and after a wave of ended relays the thread's spare memory goes
// back to the system. Internal to the relay.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/context.h"
#include "net/relay_pump.h"

namespace tavrin {

using RelayTable = std::unordered_map<uint64_t, std::unique_ptr<Relay>>;

inline constexpr std::chrono::seconds kRelaySweepEvery{1};

// The ids of the relays that are half closed and whose open direction has moved no byte for
// their halfClosedIdle.
std::vector<uint64_t> staleRelays(const RelayTable& relays, Clock::time_point now);

// Whether ended relays, with these still running, make giving memory back worth its cost (up
// to milliseconds): after many, or after the last.
bool memoryWorthReleasing(size_t endedSinceRelease, const RelayTable& running);

// Gives back what a wave of relays left: the pools' spare buffers and pipes, the table's room
// beyond the relays left and the allocator's free memory.
void releaseRelayMemory(RelayPools& pools, RelayTable& running);

}  // namespace tavrin
