/*
 * Runs both sides of the handshake over a chaining key and a running hash. The initiator calls
 * createInitiation, then consumeResponse; the responder calls consumeInitiation, then
 * createResponse; both finish with deriveKeys. The two sides must mix the same bytes in the same
 * order: the hash is the associated data of each seal, so any difference makes the next tag fail.
 */
#include "wg/noise.h"

#include <cstring>
#include <string_view>

namespace tavrin::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::span<const uint8_t> bytes(const uint8_t* p, size_t n) { return {p, n}; }

// Start values shared by all handshakes, hashed once on first use: the construction name gives the
// chaining key, and that key hashed with the identifier gives the hash.
struct InitialState {
  Key chainKey;
  Key hash;
  InitialState() {
    tavrin::hash(chainKey.data(), bytes(kConstruction));
    tavrin::hash(hash.data(), chainKey, bytes(kIdentifier));
  }
};
const InitialState& initial() {
  static const InitialState s;
  return s;
}

void mixHash(SecretBytes& h, const uint8_t* data, size_t len) {
  tavrin::hash(h.data(), h.b, bytes(data, len));
}
// c is both input and output, so each call replaces the chaining key with one that depends on
// everything mixed so far.
void mixKey(SecretBytes& c, const uint8_t* data, size_t len) { kdf(c.data(), bytes(data, len), c.data()); }

}  // namespace

void Handshake::clear() {
  state = State::None;
  hash.clear();
  chainKey.clear();
  ephemeralPriv.clear();
  remoteEphemeral.fill(0);
  localIndex = remoteIndex = 0;
}

// Works in a local handshake that reaches hs only at the end, so a failure leaves hs as it was;
// msg may be half filled by then.
bool createInitiation(const LocalIdentity& local, const PeerKeys& peer,
                      const uint8_t timestamp[12], uint32_t localIndex, Handshake& hs,
                      MsgInitiation& msg) {
  if (!local.set || !peer.staticStaticOk) return false;
  Handshake n;
  n.chainKey.b = initial().chainKey;
  // The responder's public key goes in first. consumeInitiation mixes its own, so an initiation
  // made for another key fails at the first tag.
  tavrin::hash(n.hash.data(), initial().hash, peer.remoteStatic);

  memset(&msg, 0, sizeof msg);
  putLe32(msg.type, kInitiation);
  putLe32(msg.sender, localIndex);

  // e
  if (generatePrivateKey(n.ephemeralPriv.data())) return false;
  auto ephemeralPub = x25519Public(n.ephemeralPriv.b);
  if (!ephemeralPub) return false;
  memcpy(msg.ephemeral, ephemeralPub->data(), kKeyLen);
  mixKey(n.chainKey, msg.ephemeral, kKeyLen);
  mixHash(n.hash, msg.ephemeral, kKeyLen);

  // es
  SecretBytes shared, key;
  if (!dh(shared.data(), n.ephemeralPriv.data(), peer.remoteStatic.data())) return false;
  // The second output is a fresh key that seals one message only, which is what allows the nonce
  // to be 0 each time.
  kdf(n.chainKey.data(), shared.b, n.chainKey.data(), key.data());

  // s
  if (!aeadSeal(key.data(), 0, local.pub.data(), kKeyLen, n.hash.b, msg.encStatic)) return false;
  mixHash(n.hash, msg.encStatic, sizeof msg.encStatic);

  // ss
  kdf(n.chainKey.data(), peer.staticStatic.b, n.chainKey.data(), key.data());

  // {t}
  if (!aeadSeal(key.data(), 0, timestamp, 12, n.hash.b, msg.encTimestamp)) return false;
  mixHash(n.hash, msg.encTimestamp, sizeof msg.encTimestamp);

  n.state = Handshake::State::InitiationCreated;
  n.localIndex = localIndex;
  hs = n;
  n.clear();
  return true;
}

// Works directly in out, which may hold partial results after false and counts only after true.
bool consumeInitiation(const LocalIdentity& local, const MsgInitiation& msg,
                       const std::function<const PeerKeys*(const Key&)>& findPeer,
                       ConsumedInitiation& out) {
  if (!local.set) return false;
  Handshake& n = out.hs;
  n.clear();
  n.chainKey.b = initial().chainKey;
  tavrin::hash(n.hash.data(), initial().hash, local.pub);

  // e
  memcpy(n.remoteEphemeral.data(), msg.ephemeral, kKeyLen);
  mixKey(n.chainKey, msg.ephemeral, kKeyLen);
  mixHash(n.hash, msg.ephemeral, kKeyLen);

  // es
  SecretBytes shared, key;
  if (!dh(shared.data(), local.priv.data(), msg.ephemeral)) return false;
  kdf(n.chainKey.data(), shared.b, n.chainKey.data(), key.data());

  // s
  if (!aeadOpen(key.data(), 0, msg.encStatic, sizeof msg.encStatic, n.hash.b,
                out.remoteStatic.data()))
    return false;
  mixHash(n.hash, msg.encStatic, sizeof msg.encStatic);

  // So far the sender has only claimed this key. Opening the timestamp below, under a key mixed
  // with the static-static secret, is what proves it holds the private half.
  const PeerKeys* peer = findPeer(out.remoteStatic);
  if (!peer || !peer->staticStaticOk) return false;

  // ss
  kdf(n.chainKey.data(), peer->staticStatic.b, n.chainKey.data(), key.data());

  // {t}
  if (!aeadOpen(key.data(), 0, msg.encTimestamp, sizeof msg.encTimestamp, n.hash.b,
                out.timestamp))
    return false;
  mixHash(n.hash, msg.encTimestamp, sizeof msg.encTimestamp);

  n.remoteIndex = getLe32(msg.sender);
  n.state = Handshake::State::InitiationConsumed;
  return true;
}

// Advances hs in place: a failure past the state check can leave it partly mixed, unfit for
// another attempt.
bool createResponse(const PeerKeys& peer, uint32_t localIndex, Handshake& hs, MsgResponse& msg) {
  if (hs.state != Handshake::State::InitiationConsumed) return false;
  memset(&msg, 0, sizeof msg);
  putLe32(msg.type, kResponse);
  putLe32(msg.sender, localIndex);
  putLe32(msg.receiver, hs.remoteIndex);

  // e
  if (generatePrivateKey(hs.ephemeralPriv.data())) return false;
  auto ephemeralPub = x25519Public(hs.ephemeralPriv.b);
  if (!ephemeralPub) return false;
  memcpy(msg.ephemeral, ephemeralPub->data(), kKeyLen);
  mixKey(hs.chainKey, msg.ephemeral, kKeyLen);
  mixHash(hs.hash, msg.ephemeral, kKeyLen);

  // ee, se
  SecretBytes shared;
  // Our ephemeral key meets their ephemeral key, then their static one; consumeResponse reaches
  // the same two secrets from the opposite halves and must keep this order.
  if (!dh(shared.data(), hs.ephemeralPriv.data(), hs.remoteEphemeral.data())) return false;
  mixKey(hs.chainKey, shared.data(), kKeyLen);
  if (!dh(shared.data(), hs.ephemeralPriv.data(), peer.remoteStatic.data())) return false;
  mixKey(hs.chainKey, shared.data(), kKeyLen);

  // psk
  SecretBytes tau, key;
  kdf(hs.chainKey.data(), peer.psk.b, hs.chainKey.data(), tau.data(), key.data());
  mixHash(hs.hash, tau.data(), kKeyLen);

  // {}
  if (!aeadSeal(key.data(), 0, nullptr, 0, hs.hash.b, msg.encNothing)) return false;
  mixHash(hs.hash, msg.encNothing, sizeof msg.encNothing);

  hs.localIndex = localIndex;
  return true;
}

bool consumeResponse(const LocalIdentity& local, const PeerKeys& peer, const MsgResponse& msg,
                     Handshake& hs) {
  if (hs.state != Handshake::State::InitiationCreated || !local.set) return false;
  // A forged response must not spoil the pending handshake, as the genuine one may still come. The
  // copy replaces hs only after the tag has opened.
  Handshake n = hs;

  // e
  mixKey(n.chainKey, msg.ephemeral, kKeyLen);
  mixHash(n.hash, msg.ephemeral, kKeyLen);

  // ee, se
  SecretBytes shared;
  if (!dh(shared.data(), n.ephemeralPriv.data(), msg.ephemeral)) return false;
  mixKey(n.chainKey, shared.data(), kKeyLen);
  if (!dh(shared.data(), local.priv.data(), msg.ephemeral)) return false;
  mixKey(n.chainKey, shared.data(), kKeyLen);

  // psk
  SecretBytes tau, key;
  kdf(n.chainKey.data(), peer.psk.b, n.chainKey.data(), tau.data(), key.data());
  mixHash(n.hash, tau.data(), kKeyLen);

  // {}
  uint8_t nothing[1];
  if (!aeadOpen(key.data(), 0, msg.encNothing, sizeof msg.encNothing, n.hash.b, nothing))
    return false;
  mixHash(n.hash, msg.encNothing, sizeof msg.encNothing);

  n.remoteIndex = getLe32(msg.sender);
  hs = n;
  n.clear();
  return true;
}

void deriveKeys(Handshake& hs, bool initiator, SecretBytes& sendKey, SecretBytes& recvKey) {
  SecretBytes a, b;
  kdf(hs.chainKey.data(), {}, a.data(), b.data());
  // The first output carries initiator to responder, the second the way back, so one side's send
  // key is the other's receive key.
  sendKey = initiator ? a : b;
  recvKey = initiator ? b : a;
  hs.clear();
}

void tai64n(uint8_t out[12], int64_t wallNanos) {
  uint64_t secs = uint64_t(wallNanos / kSecond) + 0x400000000000000aull;
  // Rounding down to ~16 ms keeps the exact clock out of the message.
  uint32_t nanos = uint32_t(wallNanos % kSecond) & ~uint32_t((1u << 24) - 1);
  // Big-endian, so comparing the 12 bytes orders timestamps by time. A fraction of 500,000,000 ns
  // has become 486,539,264, and times within the same step give equal bytes.
  for (int i = 0; i < 8; i++) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
}

}  // namespace tavrin::wg
