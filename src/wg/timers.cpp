/*
 * Turns packet and handshake events into one deadline per timer, compared with the time the caller
 * passes in. popExpired hands out one timer per call, so it has to be repeated until it returns
 * kCount.
 */
#include "wg/timers.h"

#include "util/crypto.h"
#include "wg/messages.h"

namespace tavrin::wg {
namespace {
int64_t jitter() { return int64_t(randomUniform(uint32_t(kRekeyTimeoutJitterMax / 1000))) * 1000; }
}  // namespace

void PeerTimers::dataSent(int64_t now) {
  // An armed timer is left alone, so the 15 s plus jitter run from the first unanswered packet;
  // re-arming would let steady sending postpone the handshake for ever.
  if (!armed(NewHandshake)) arm(NewHandshake, now + kKeepaliveTimeout + kRekeyTimeout + jitter());
}

void PeerTimers::dataReceived(int64_t now) {
  if (!armed(SendKeepalive))
    arm(SendKeepalive, now + kKeepaliveTimeout);
  else
    needAnotherKeepalive = true;
}

void PeerTimers::anyAuthenticatedPacketSent() { deadline_[SendKeepalive] = kOff; }

void PeerTimers::anyAuthenticatedPacketReceived() { deadline_[NewHandshake] = kOff; }

void PeerTimers::handshakeInitiated(int64_t now) {
  arm(RetransmitHandshake, now + kRekeyTimeout + jitter());
}

void PeerTimers::handshakeComplete() {
  deadline_[RetransmitHandshake] = kOff;
  handshakeAttempts = 0;
  sentLastMinuteHandshake = false;
}

// Each new session pushes this back to 540 s from now.
void PeerTimers::sessionDerived(int64_t now) { arm(ZeroKeyMaterial, now + 3 * kRejectAfterTime); }

void PeerTimers::anyAuthenticatedPacketTraversal(int64_t now) {
  if (persistentKeepaliveInterval > 0)
    arm(PersistentKeepalive, now + int64_t(persistentKeepaliveInterval) * kSecond);
}

PeerTimers::Timer PeerTimers::popExpired(int64_t now) {
  for (int t = 0; t < kCount; t++) {
    if (deadline_[t] != kOff && deadline_[t] <= now) {
      // Disarmed before it is reported, so repeated calls come to an end.
      deadline_[t] = kOff;
      return Timer(t);
    }
  }
  return kCount;
}

int64_t PeerTimers::nextDeadline() const {
  int64_t best = std::numeric_limits<int64_t>::max();
  for (int64_t d : deadline_)
    if (d != kOff && d < best) best = d;
  return best;
}

// handshakeAttempts and sentLastMinuteHandshake keep their values here; handshakeComplete resets
// those.
void PeerTimers::stopAll() {
  for (int64_t& d : deadline_) d = kOff;
  needAnotherKeepalive = false;
}

}  // namespace tavrin::wg
