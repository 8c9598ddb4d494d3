// The per-peer timers: retransmitted handshakes, keepalives, new handshakes and the zeroing
// of old keys, fired by tick().
#include <algorithm>
#include <limits>

#include "wg/core_state.h"

namespace tavrin::wg {

// Called by tick() with the state's lock held. It reads the clock again, so the timers it arms
// count from this moment rather than from the deadline that expired.
void Core::State::fire(Peer& p, PeerTimers::Timer t, Outbox& out) {
  int64_t now = clock.now();
  switch (t) {
    case PeerTimers::RetransmitHandshake:
      // The count is tested before it is raised, so counts from 0 up to and including the limit
      // still send; the first expiry that finds it above the limit gives up.
      if (p.timers.handshakeAttempts > kMaxTimerHandshakes) {
        // Give up; packets waiting for this peer are dropped.
        p.timers.arm(PeerTimers::SendKeepalive, PeerTimers::kOff);
        p.staged.clear();
        // A deadline already running is kept, since arming again would postpone the wiping of the
        // keys.
        if (!p.timers.armed(PeerTimers::ZeroKeyMaterial))
          p.timers.arm(PeerTimers::ZeroKeyMaterial, now + 3 * kRejectAfterTime);
      } else {
        p.timers.handshakeAttempts++;
        initiateHandshake(p, true, out);
      }
      break;
    case PeerTimers::SendKeepalive:
      sendKeepalive(p, out);
      if (p.timers.needAnotherKeepalive) {
        p.timers.needAnotherKeepalive = false;
        p.timers.arm(PeerTimers::SendKeepalive, now + kKeepaliveTimeout);
      }
      break;
    case PeerTimers::NewHandshake:
      initiateHandshake(p, false, out);
      break;
    case PeerTimers::ZeroKeyMaterial:
      dropSessions(p);
      break;
    case PeerTimers::PersistentKeepalive:
      if (p.timers.persistentKeepaliveInterval > 0) sendKeepalive(p, out);
      break;
    case PeerTimers::kCount:
      break;
  }
}

void Core::tick(Outbox& out) {
  State& s = *s_;
  MutexLock lk(s.mu);
  if (!s.up) return;
  int64_t now = s.clock.now();
  for (auto& [key, p] : s.peers) {
    // Drains every timer due at the one time sampled above; a keepalive that fire() arms again
    // lies later and waits for another tick.
    for (;;) {
      PeerTimers::Timer t = p->timers.popExpired(now);
      if (t == PeerTimers::kCount) break;
      s.fire(*p, t, out);
    }
  }
}

int64_t Core::nextDeadline() {
  MutexLock lk(s_->mu);
  // The maximum stands for no deadline; the device's timer loop caps its wait anyway.
  int64_t best = std::numeric_limits<int64_t>::max();
  if (!s_->up) return best;
  for (auto& [key, p] : s_->peers) best = std::min(best, p->timers.nextDeadline());
  return best;
}

}  // namespace tavrin::wg
