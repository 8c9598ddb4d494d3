/*
 * Moves one direction's bytes without blocking, through a kernel pipe when both sides have sockets
 * and a pipe can be had, else through a buffer. Bytes already taken go out before more are read,
 * which keeps their order. A false result means the direction ended or must wait for a readiness
 * report to set a side's flag again; true asks for another turn.
 */
#include "net/relay_pump.h"

#include "net/relay_threads.h"

namespace tavrin {
namespace {

// After a splice on a side's socket: true when bytes moved; a call that would block clears the
// side's flag (ready) and gives an empty pipe back, a failure ends the direction.
bool moved(RelayDirection& d, bool& ready, const Result<size_t>& n, RelaySide& dst, RelayPools& pools,
           const RelayLimits& limits) {
  if (n) {
    d.lastByte = Clock::now();
    return true;
  }
  if (!n.error().is(ErrKind::WouldBlock)) {
    finish(d, dst, pools, limits);
  } else {
    ready = false;
    // Only a blocked fill finds the pipe empty; after a blocked drain the pipe stays with the
    // direction, as it holds bytes not yet sent.
    if (d.pipe->held() == 0) pools.givePipe(std::move(d.pipe), limits);
  }
  return false;
}

}  // namespace

bool pump(RelayDirection& d, RelaySide& src, RelaySide& dst, RelayPools& pools, const RelayLimits& limits) {
  const size_t turnBytes = size_t(limits.turnCalls) * limits.bufferBytes;
  size_t taken = 0;
  for (int turn = 0; !d.done; turn++) {
    // Fills and drains both count as calls, but only bytes taken in count towards turnBytes: 16
    // calls of 65536 bytes allow 1048576.
    if (turn == limits.turnCalls || taken >= turnBytes) return true;
    if (d.pipe && d.pipe->held() > 0) {
      if (!dst.writable) return false;
      if (!moved(d, dst.writable, d.pipe->drainTo(dst.socket), dst, pools, limits)) return false;
      continue;
    }
    if (d.off < d.len) {
      if (!dst.writable) return false;
      auto w = dst.conn->writeNow(d.buf.get() + d.off, d.len - d.off);
      if (!w) {
        if (w.error().is(ErrKind::WouldBlock)) {
          dst.writable = false;
        } else {
          finish(d, dst, pools, limits);
        }
        return false;
      }
      d.off += *w;
      d.lastByte = Clock::now();
      continue;
    }
    if (!src.readable) return false;
    if (src.socket >= 0 && dst.socket >= 0 && (d.pipe || (d.pipe = pools.takePipe(limits)))) {
      auto n = d.pipe->fillFrom(src.socket);
      if (n && *n == 0) {
        finish(d, dst, pools, limits);
        return false;
      }
      if (!moved(d, src.readable, n, dst, pools, limits)) return false;
      taken += *n;
      continue;
    }
    if (!d.buf) d.buf = pools.takeBuffer(limits);
    // The buffer must hold at least bufferBytes; one that arrived with early bytes is sized for
    // that too.
    auto n = src.conn->readNow(d.buf.get(), limits.bufferBytes);
    if (!n) {
      if (n.error().is(ErrKind::WouldBlock)) {
        src.readable = false;
        // Everything read has been written by now, so an idle direction can give up its buffer.
        pools.giveBuffer(std::move(d.buf), limits);
        d.off = d.len = 0;
      } else {
        finish(d, dst, pools, limits);
      }
      return false;
    }
    if (*n == 0) {
      finish(d, dst, pools, limits);
      return false;
    }
    d.off = 0;
    d.len = *n;
    taken += *n;
    d.lastByte = Clock::now();
  }
  return false;
}

// Bytes still waiting in the buffer or pipe are dropped. Either may be absent, since both give
// calls accept an empty one.
void finish(RelayDirection& d, RelaySide& dst, RelayPools& pools, const RelayLimits& limits) {
  d.done = true;
  pools.giveBuffer(std::move(d.buf), limits);
  d.off = d.len = 0;
  pools.givePipe(std::move(d.pipe), limits);
  finishDirection(*dst.conn);
}

}  // namespace tavrin
