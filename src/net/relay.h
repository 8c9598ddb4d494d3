#pragma once
// The byte relay between two connections, as proxies use it once their handshake is done.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/context.h"

namespace tavrin {

// A relay's policy, set by whoever starts it.
struct RelayLimits {
  // How long a relay whose one direction has ended waits for a byte in the other.
  Clock::duration halfClosedIdle = std::chrono::minutes(5);
  // A direction's copy buffer, held only while bytes wait in it or a read is under way.
  size_t bufferBytes = 64 * 1024;
  // Calls a direction may make in a turn, and buffers' worth of bytes it may move, before the
  // other relays of its thread get theirs.
  int turnCalls = 16;
  // Free buffers a relay thread keeps for its next busy relays.
  size_t spareBuffers = 8;
  // Pipes a relay thread may hold, busy or spare, and keep spare: each costs two descriptors,
  // so they are few, and a direction that finds none copies through a buffer instead.
  size_t maxPipes = 16;
  size_t sparePipes = 8;
  // Descriptors a new pipe must leave free of the process's limit: more than the proxies keep
  // for the daemon's own work, so that pipes never eat into it.
  size_t pipeDescriptorMargin = 512;
};

// Relays bytes both ways between a and b until both directions have ended, then closes both.
// early, bytes already read from a, goes to b first. A direction ends at end of stream or at
// a failure of either side, and then ends its destination's sending side (or the whole
// destination when it cannot half-close). Once one direction has ended, the other ends after
// halfClosedIdle without a byte, so a peer that left cannot pin the relay for ever; a
// direction that still moves data is never cut.
//
// When both connections support watching, the relay runs on the process's few relay threads
// and this returns at once; otherwise it runs on the calling thread and one more, and returns
// when it is over. Relays started with one set of limits may share it.
void relay(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b,
           std::shared_ptr<const RelayLimits> limits);
// The same with the default limits but halfClosedIdle.
void relay(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b, Clock::duration halfClosedIdle);

// Starts the relay threads now rather than at the first relay; they are never stopped.
void startRelayThreads();

// Relays running on the relay threads right now.
size_t relaysOnEvents();

// Whether the host's TCP connections and the relays' pipes leave more than reserve descriptors
// of the process's limit.
bool descriptorsToSpare(size_t reserve);

}  // namespace tavrin
