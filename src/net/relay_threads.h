#pragma once
// The relay on blocking calls, for connections that cannot be watched: one thread per
// direction. Internal to relay.cpp.
#include <memory>
#include <string>

#include "net/conn.h"
#include "net/context.h"

namespace tavrin {

// Relays as relay() describes, on the calling thread and one more; returns when both
// directions have ended and both connections are closed.
void relayOnThreads(std::shared_ptr<Conn> a, std::string early, std::shared_ptr<Conn> b,
                    Clock::duration halfClosedIdle);

// Ends dst's sending direction once its source is done, or all of dst if it cannot half-close.
inline void finishDirection(Conn& dst) {
  if (dst.supportsCloseWrite()) {
    (void)dst.closeWrite();
  } else {
    (void)dst.close();
  }
}

}  // namespace tavrin
