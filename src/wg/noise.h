#pragma once
// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as pure functions over the
// handshake state: no clock, no indices of its own, no I/O. The caller fills in MACs.
#include <cstdint>
#include <functional>

#include "util/crypto.h"
#include "wg/messages.h"

namespace tavrin::wg {

struct LocalIdentity {
  SecretBytes priv;
  Key pub{};
  bool set = false;
};

// What a peer's handshakes need from its configuration.
struct PeerKeys {
  Key remoteStatic{};
  SecretBytes staticStatic;  // DH(our private key, their public key), precomputed
  SecretBytes psk;
  bool staticStaticOk = false;  // false when their key is of low order
};

struct Handshake {
  enum class State { None, InitiationCreated, InitiationConsumed };
  State state = State::None;
  SecretBytes hash;
  SecretBytes chainKey;
  SecretBytes ephemeralPriv;
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  void clear();
};

// What a consumed initiation tells the responder before it knows whether to accept it.
struct ConsumedInitiation {
  Key remoteStatic{};
  uint8_t timestamp[12];
  Handshake hs;  // state InitiationConsumed; remoteIndex set
};

// Initiator: fills msg (except mac1/mac2) and moves hs to InitiationCreated.
bool createInitiation(const LocalIdentity& local, const PeerKeys& peer,
                      const uint8_t timestamp[12], uint32_t localIndex, Handshake& hs,
                      MsgInitiation& msg);

// Responder: decrypts the initiator's identity and timestamp. findPeer maps their public
// key to its configuration (nullptr: unknown peer).
bool consumeInitiation(const LocalIdentity& local, const MsgInitiation& msg,
                       const std::function<const PeerKeys*(const Key&)>& findPeer,
                       ConsumedInitiation& out);

// Responder: answers a consumed initiation held in hs. Leaves hs ready for deriveKeys.
bool createResponse(const PeerKeys& peer, uint32_t localIndex, Handshake& hs, MsgResponse& msg);

// Initiator: checks the response against hs (in InitiationCreated). On success hs is ready
// for deriveKeys; on failure hs is unchanged.
bool consumeResponse(const LocalIdentity& local, const PeerKeys& peer, const MsgResponse& msg,
                     Handshake& hs);

// Splits the final chaining key into the transport keys and wipes hs.
void deriveKeys(Handshake& hs, bool initiator, SecretBytes& sendKey, SecretBytes& recvKey);

// TAI64N of a wall-clock time, with the nanoseconds coarsened so that the timestamp does
// not leak the precise clock.
void tai64n(uint8_t out[12], int64_t wallNanos);

}  // namespace tavrin::wg
