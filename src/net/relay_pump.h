#pragma once
// A relay's record and the pump that moves one direction's bytes until a call would block or
// its turn ends. Internal to the relay.
#include <cstddef>
#include <memory>

#include "net/conn.h"
#include "net/context.h"
#include "net/relay.h"
#include "net/relay_pools.h"

namespace tavrin {

// One connection of a relay, with what its last calls and reports said: a call that would
// block clears its flag, a report sets it again, so a side waiting on the other costs no
// calls.
struct RelaySide {
  std::shared_ptr<Conn> conn;
  int socket = -1;  // the host socket behind conn, or -1
  bool readable = true;
  bool writable = true;
};

// One direction of a relay; its sides are the relay's (a to b, or b to a), passed along with it
// rather than held, so that an idle relay's record stays small.
struct RelayDirection {
  RelayBuffer buf;  // held only while bytes wait in it or a read is under way
  size_t off = 0, len = 0;
  RelayPipe pipe;   // the same, for a direction between two host sockets
  bool done = false;
  Clock::time_point lastByte;
};

struct Relay {
  RelaySide a, b;
  RelayDirection ab, ba;
  std::shared_ptr<const RelayLimits> limits;
};

// Moves what can move in d, from src to dst; true when it stopped for its turn's end rather than
// for want of bytes or room. Between two host sockets the bytes go through a pipe while the
// pools have one to spare.
bool pump(RelayDirection& d, RelaySide& src, RelaySide& dst, RelayPools& pools, const RelayLimits& limits);

// Ends d: its buffer and pipe go back, and the sending side of its destination dst ends.
void finish(RelayDirection& d, RelaySide& dst, RelayPools& pools, const RelayLimits& limits);

}  // namespace tavrin
