#pragma once
// A peer's timers as deadlines on the monotonic clock. The core calls the event hooks
// (each says when to call it) and fires what expired() reports; nothing here sleeps.
#include <cstdint>
#include <limits>

namespace tavrin::wg {

class PeerTimers {
 public:
  static constexpr int64_t kOff = -1;
  enum Timer { RetransmitHandshake, SendKeepalive, NewHandshake, ZeroKeyMaterial,
               PersistentKeepalive, kCount };

  // Call after a data packet with a payload was sent.
  void dataSent(int64_t now);
  // Call after a data packet with a payload was received.
  void dataReceived(int64_t now);
  // Call after any authenticated packet (handshake, data, keepalive) was sent.
  void anyAuthenticatedPacketSent();
  // Call after any authenticated packet was received.
  void anyAuthenticatedPacketReceived();
  // Call after a handshake initiation was sent.
  void handshakeInitiated(int64_t now);
  // Call after a handshake completed: response consumed, or first data on a new session.
  void handshakeComplete();
  // Call after a new session (keypair) was derived.
  void sessionDerived(int64_t now);
  // Call after any authenticated packet was sent or received.
  void anyAuthenticatedPacketTraversal(int64_t now);

  // The first armed timer whose deadline has passed, disarmed; kCount when none.
  Timer popExpired(int64_t now);
  int64_t nextDeadline() const;
  void stopAll();
  void arm(Timer t, int64_t at) { deadline_[t] = at; }
  bool armed(Timer t) const { return deadline_[t] != kOff; }

  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
  uint16_t persistentKeepaliveInterval = 0;  // seconds, 0 = off

 private:
  int64_t deadline_[kCount] = {kOff, kOff, kOff, kOff, kOff};
};

}  // namespace tavrin::wg
