#pragma once
// The WireGuard protocol as a pure state machine: bytes in, bytes out, time from an
// injected clock. No sockets and no threads; every method is safe to call from any thread.
// Two internal mutexes: the data lock, taken once per batch for the bookkeeping while the
// batch's sealing and opening run outside it (it is held, though, while the packets that
// waited for a session, up to stagedLimit per peer, are sealed, and while one of our own
// initiations is made: an ephemeral key and one Diffie-Hellman), and the handshake lock,
// which serialises handshake messages (the MAC and cookie state, the identity's use) so that
// the Diffie-Hellman work of messages that come in runs beside the data path instead of
// inside its lock. Both are checked by clang's thread-safety analysis (core_state.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wg/clock.h"
#include "util/crypto.h"
#include "net/addr.h"
#include "wg/messages.h"

namespace tavrin::wg {

class BatchWorkers;

// Where the core puts datagrams it makes itself (handshakes, cookie replies, keepalives,
// packets held back until a session existed). The data is only valid during the call.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void send(const IPPort& to, std::span<const uint8_t> datagram) = 0;
};

// An outgoing IP packet, sealed in place. On entry the packet lies at
// buf + kDataHeaderLen with length len, and cap >= len + kDataOverhead. On return, if
// send is set, the datagram for `to` lies at buf with length len.
struct TxPacket {
  uint8_t* buf = nullptr;
  size_t len = 0;
  size_t cap = 0;
  IPPort to;
  bool send = false;
};

// An incoming datagram, opened in place. On return, if deliver is set, the IP packet for
// the TUN device lies at buf + kDataHeaderLen with length len.
struct RxPacket {
  uint8_t* buf = nullptr;
  size_t len = 0;
  IPPort from;
  bool deliver = false;
};

// One change of a peer, as one section of the configuration text describes it.
struct PeerChange {
  Key publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;
  std::optional<IPPort> endpoint;
  std::optional<uint16_t> persistentKeepalive;
  bool replaceAllowedIps = false;
  std::vector<Prefix> allowedIps;
  ~PeerChange() {
    if (presharedKey) secureZero(presharedKey->data(), kKeyLen);
  }
};

// One whole set operation, validated before anything of it is applied.
struct ConfigChange {
  std::optional<Key> privateKey;  // all zeros removes the key
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
  bool replacePeers = false;
  std::vector<PeerChange> peers;
  ~ConfigChange() {
    if (privateKey) secureZero(privateKey->data(), kKeyLen);
  }
};

struct PeerStatus {
  Key publicKey{};
  Key presharedKey{};
  IPPort endpoint;
  int64_t lastHandshakeWall = 0;  // ns since the epoch, 0 = never
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
  uint16_t persistentKeepalive = 0;
  std::vector<Prefix> allowedIps;
};

struct CoreStatus {
  std::optional<Key> privateKey;
  std::vector<PeerStatus> peers;
  ~CoreStatus() {
    if (privateKey) secureZero(privateKey->data(), kKeyLen);
    for (PeerStatus& p : peers) secureZero(p.presharedKey.data(), kKeyLen);
  }
};

// Whether a status carries the key material (the private key, the preshared keys) or only
// what statistics need.
enum class KeyMaterial { Include, Omit };

struct CoreOptions {
  // Handshake messages per second beyond which the core asks for cookies first.
  int underLoadRate = 256;
  // Packets held for a peer while its handshake is under way.
  size_t stagedLimit = 128;
  // Cookie replies per source address go through a token bucket as well, so that a flood
  // from one source costs a MAC check per message and not a reply. A bare core answers
  // every message; a device under real floods turns this on.
  bool limitCookieReplies = false;
  // Where seal() and open() spread the cipher work of a batch; none: on the calling thread.
  // Not owned; it must outlive the core.
  BatchWorkers* workers = nullptr;
};

class Core {
 public:
  explicit Core(Clock& clock, CoreOptions options = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Configuration: applies the whole change (listenPort and fwmark are the device's).
  void apply(const ConfigChange& change, Outbox& out);
  CoreStatus status(KeyMaterial keys = KeyMaterial::Include);
  // The largest packet the TUN device sends; padding never makes a packet exceed it.
  void setMtu(size_t mtu);
  // Down: no handshakes or keepalives, sessions dropped. Up: keepalives start.
  void setUp(bool up, Outbox& out);

  void seal(std::span<TxPacket> packets, Outbox& out);
  // Opens data; handshake messages among the packets are handled one by one first, as
  // handshake() does (with busy false). A device hands those to handshake() instead.
  void open(std::span<RxPacket> packets, Outbox& out);
  // One initiation, response or cookie reply (see isHandshakeMessage), from the handshake
  // worker. busy: the device's handshake queue is under load, so an initiation or response
  // without a valid MAC2 gets a cookie reply instead of being processed.
  void handshake(std::span<const uint8_t> msg, const IPPort& from, Outbox& out, bool busy);
  // Fires the timers that are due.
  void tick(Outbox& out);
  // Monotonic time of the next timer, INT64_MAX when none is armed.
  int64_t nextDeadline();

  // Handshake messages that got past the MAC and load checks to the Diffie-Hellman work.
  uint64_t handshakeWork();
  // MACs computed to admit handshake messages and to answer them with cookie replies: what a
  // flood that never gets to the Diffie-Hellman work costs.
  uint64_t handshakeMacs();
  // Packets dropped because sealing them failed.
  uint64_t sealFailures();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tavrin::wg
