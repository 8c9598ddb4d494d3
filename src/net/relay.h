#pragma once
// The byte relay between two connections, as proxies use it once their handshake is done.
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/context.h"

namespace tavrin {

// Relays bytes both ways between a and b until both directions have ended, then closes both.
// early, bytes already read from a, goes to b first. A direction ends at end of stream or at
// a failure of either side, and then ends its destination's sending side (or the whole
// destination when it cannot half-close). Once one direction has ended, the other ends after
// halfClosedIdle without a byte, so a peer that left cannot pin the relay for ever; a
// direction that still moves data is never cut.
//
// When both connections support watching, the relay runs on the process's few relay threads
// and this returns at once; otherwise it runs on the calling thread and one more, and returns
// when it is over.
void relay(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b, Clock::duration halfClosedIdle);

// Starts the relay threads now rather than at the first relay; they are never stopped.
void startRelayThreads();

// Relays running on the relay threads right now.
size_t relaysOnEvents();

}  // namespace tavrin
