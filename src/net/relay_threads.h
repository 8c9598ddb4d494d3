#pragma once
// The relay on blocking calls, for connections that cannot be watched: one thread per
// direction. Internal to the relay.
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/context.h"
#include "net/relay.h"

namespace tavrin {

// Relays as relay() describes, on the calling thread and one more, each direction through a
// buffer of limits.bufferBytes; returns when both directions have ended and both connections
// are closed.
void relayOnThreads(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b, const RelayLimits& limits);

// Ends dst's sending direction once its source is done, or all of dst if it cannot half-close.
inline void finishDirection(Conn& dst) {
  if (dst.supportsCloseWrite()) {
    (void)dst.closeWrite();
  } else {
    (void)dst.close();
  }
}

}  // namespace tavrin
