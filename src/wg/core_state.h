#pragma once
// The protocol core's state, shared by the files that make up the core: core.cpp
// (configuration, status, the lock helpers), core_index.cpp (the index table),
// core_handshake.cpp (handshake messages), core_data.cpp (sealing and opening data),
// core_timers.cpp (the per-peer timers). Not for use outside them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/mutex.h"
#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/core.h"
#include "wg/keypair.h"
#include "wg/noise.h"
#include "wg/rate_limiter.h"
#include "wg/timers.h"

namespace tavrin::wg {

// A configured peer: its keys, handshake and sessions, timers, the packets waiting for a
// session, and its counters. Its fields are under the core's locks: lastTimestamp and
// lastInitiationConsumed under the handshake lock, the keys changed with both and read with
// either, the rest under the data lock. The analysis cannot name a lock of the State from
// here, so these carry no marks; the State's functions that work on a Peer require the lock
// instead.
struct Peer {
  PeerKeys keys;
  Handshake hs;
  CookieGenerator cookies;
  IPPort endpoint;
  KeypairPtr previous, current, next;
  PeerTimers timers;
  std::deque<std::vector<uint8_t>> staged;
  uint8_t lastTimestamp[12] = {};
  int64_t lastInitiationConsumed = -1;
  int64_t lastInitiationSent = -1;
  int64_t lastHandshakeWall = 0;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

// What one of our indexes (the receiver field of the messages that come back) stands for.
struct IndexEntry {
  Peer* peer = nullptr;
  KeypairPtr keypair;  // null for a handshake in flight
};

struct Core::State {
  using PeerMap = std::map<Key, std::unique_ptr<Peer>>;

  Clock& clock;
  CoreOptions opt;
  std::atomic<uint64_t> sealFailures{0};  // counted without a lock, by the threads that seal
  // Lock order: hsMu, then mu. The identity, the peer table and the routes change only with
  // both held (apply, the destructor), so either one is enough to read them: they are marked
  // as the data lock's, and read with the handshake lock alone through identity(),
  // peerTable() and routes().
  Mutex hsMu;  // the handshake lock: the fields below it up to mu, and each peer's
               // lastTimestamp and lastInitiationConsumed
  CookieChecker checker TAVRIN_GUARDED_BY(hsMu);
  RateLimiter limiter TAVRIN_GUARDED_BY(hsMu);
  RateLimiter cookieLimiter TAVRIN_GUARDED_BY(hsMu);
  int64_t loadWindowStart TAVRIN_GUARDED_BY(hsMu) = -1;
  int loadCount TAVRIN_GUARDED_BY(hsMu) = 0;
  int64_t underLoadUntil TAVRIN_GUARDED_BY(hsMu) = -1;
  uint64_t handshakeWork TAVRIN_GUARDED_BY(hsMu) = 0;

  Mutex mu TAVRIN_ACQUIRED_AFTER(hsMu);  // the data lock: everything else
  LocalIdentity local TAVRIN_GUARDED_BY(mu);
  PeerMap peers TAVRIN_GUARDED_BY(mu);
  std::unordered_map<uint32_t, IndexEntry> index TAVRIN_GUARDED_BY(mu);
  AllowedIps<Peer> allowed TAVRIN_GUARDED_BY(mu);
  size_t mtu TAVRIN_GUARDED_BY(mu) = 0;
  bool up TAVRIN_GUARDED_BY(mu) = false;
  // What the peers and the routing table held at most since memory last went back (bytes,
  // roughly).
  size_t footprintPeak TAVRIN_GUARDED_BY(hsMu) = 0;

  // Packet-path threads waiting for the data lock. Long walks over every peer (a status, a
  // configuration change) let go of the lock, between two peers, whenever one waits, and wait
  // for it to get in first: a mutex handed back at once would go to the same thread again.
  std::atomic<uint32_t> dataWaiting{0};

  State(Clock& c, CoreOptions o) : clock(c), opt(o) {}

  // New peers made (and their keys precomputed) at a time by apply(), before it takes the
  // data lock to add them.
  static constexpr size_t kSlice = 64;

  // Read with the handshake lock alone: these change only with both locks held, which the
  // analysis cannot express, so it is told they are read with hsMu and looks no further.
  const LocalIdentity& identity() const TAVRIN_REQUIRES(hsMu) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    return local;
  }
  const PeerMap& peerTable() const TAVRIN_REQUIRES(hsMu) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    return peers;
  }
  const AllowedIps<Peer>& routes() const TAVRIN_REQUIRES(hsMu) TAVRIN_NO_THREAD_SAFETY_ANALYSIS {
    return allowed;
  }

  // Between two peers of a long walk with the data lock held: lets a waiting packet-path
  // thread in first. True when the lock was let go, and what the walk held may have changed.
  bool yieldToPackets() TAVRIN_REQUIRES(mu) {
    if (dataWaiting.load(std::memory_order_relaxed) == 0) return false;
    letPacketsThrough();
    return true;
  }

  // The packet path's way into the data lock: counted as waiting only when it has to wait.
  // It spins for the first 5 us of a wait, without giving up its core: a long walk lets go
  // within one peer's work, and a thread put to sleep takes longer than that to wake.
  void lockForPackets() TAVRIN_ACQUIRE(mu) {
    if (mu.try_lock()) return;
    dataWaiting.fetch_add(1, std::memory_order_relaxed);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    for (;;) {
      spinPause();
      if (mu.try_lock()) break;
      if (std::chrono::steady_clock::now() >= until) {
        mu.lock();
        break;
      }
    }
    dataWaiting.fetch_sub(1, std::memory_order_relaxed);
  }

  // Holds the data lock for the packet path's scope, taken by lockForPackets().
  class TAVRIN_SCOPED_CAPABILITY PacketLock {
   public:
    explicit PacketLock(State& s) TAVRIN_ACQUIRE(s.mu) : mu_(s.mu) { s.lockForPackets(); }
    ~PacketLock() TAVRIN_RELEASE() { mu_.unlock(); }
    PacketLock(const PacketLock&) = delete;
    PacketLock& operator=(const PacketLock&) = delete;

   private:
    Mutex& mu_;
  };

  static void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  // Lets the waiting packet-path threads take the data lock, waiting for them for at most a
  // millisecond, then takes it back. The caller's scoped lock still holds it afterwards.
  void letPacketsThrough() TAVRIN_REQUIRES(mu) {
    mu.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (dataWaiting.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    mu.lock();
  }

  // Roughly what the peers and their routes hold; with the handshake lock.
  size_t footprint() const TAVRIN_REQUIRES(hsMu) {
    return peerTable().size() * sizeof(Peer) + routes().nodeCount() * 4 * sizeof(void*);
  }

  // After a change, without the data lock: when the peers and routes have shrunk to half of
  // what they held, and by a megabyte at least, the allocator gives the freed memory back.
  void releaseAfterShrink(size_t now) TAVRIN_REQUIRES(hsMu) TAVRIN_EXCLUDES(mu);

  // Peers (core.cpp). A peer is removed only with both locks held.
  void precompute(Peer& p) TAVRIN_REQUIRES(hsMu);
  void removePeer(PeerMap::iterator it) TAVRIN_REQUIRES(hsMu, mu);

  // The index table (core_index.cpp).
  uint32_t newIndex(Peer* peer, KeypairPtr kp) TAVRIN_REQUIRES(mu);
  void dropKeypair(KeypairPtr& kp) TAVRIN_REQUIRES(mu);
  void dropHandshake(Peer& p) TAVRIN_REQUIRES(mu);
  void dropSessions(Peer& p) TAVRIN_REQUIRES(mu);

  // Handshakes (core_handshake.cpp). Messages that come in are handled with hsMu held, which
  // take mu only for the bookkeeping, so that their Diffie-Hellman work never holds up the
  // data path. Our own initiations are made with mu held.
  bool underLoad(int64_t now) TAVRIN_REQUIRES(hsMu);
  void initiateHandshake(Peer& p, bool retry, Outbox& out) TAVRIN_REQUIRES(mu);
  // MAC and load checks shared by initiations and responses. True: go on to the DH work.
  bool admit(const uint8_t* msg, size_t len, uint32_t sender, const IPPort& from, bool busy,
             Outbox& out) TAVRIN_REQUIRES(hsMu) TAVRIN_EXCLUDES(mu);
  void onInitiation(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out)
      TAVRIN_REQUIRES(hsMu) TAVRIN_EXCLUDES(mu);
  // Whether our initiation under index `receiver` is still the one in flight for p.
  bool awaiting(const Peer& p, uint32_t receiver, std::unordered_map<uint32_t, IndexEntry>::iterator it)
      TAVRIN_REQUIRES(mu);
  void onResponse(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out)
      TAVRIN_REQUIRES(hsMu) TAVRIN_EXCLUDES(mu);
  void onCookieReply(const uint8_t* buf) TAVRIN_REQUIRES(hsMu) TAVRIN_EXCLUDES(mu);

  // Data (core_data.cpp).
  void sendOwn(Peer& p, Outbox& out, std::span<const uint8_t> data) TAVRIN_REQUIRES(mu);
  bool usable(const KeypairPtr& kp, int64_t now) const;
  size_t paddedLen(size_t len) const TAVRIN_REQUIRES(mu);
  // Reserves a nonce on the current session and does the per-packet bookkeeping; the
  // caller seals. Returns the keypair, or null when the packet must wait. `now` is read once
  // per batch: the clock costs more than the bookkeeping.
  KeypairPtr reserve(Peer& p, size_t plainLen, size_t wireLen, uint64_t& nonce, int64_t now,
                     Outbox& out) TAVRIN_REQUIRES(mu);
  void stage(Peer& p, const uint8_t* pkt, size_t len) TAVRIN_REQUIRES(mu);
  // Seals and sends what waits for p once it has a session, with mu held.
  void sendStaged(Peer& p, Outbox& out) TAVRIN_REQUIRES(mu);
  void sendKeepalive(Peer& p, Outbox& out) TAVRIN_REQUIRES(mu);
  // Writes a data message's header in front of its payload; returns the payload.
  static uint8_t* dataHeader(const Keypair& kp, uint64_t nonce, uint8_t* buf);
  // Seals in place; false when the cipher failed, which leaves zeros and counts the packet
  // as dropped.
  bool sealData(const Keypair& kp, uint64_t nonce, uint8_t* buf, size_t paddedLen);
  // After a packet on kp was authenticated and found fresh; `now` as for reserve().
  void received(Peer& p, const KeypairPtr& kp, const IPPort& from, size_t wireLen,
                bool hasPayload, int64_t now, Outbox& out) TAVRIN_REQUIRES(mu);

  // Timers (core_timers.cpp).
  void fire(Peer& p, PeerTimers::Timer t, Outbox& out) TAVRIN_REQUIRES(mu);
};

}  // namespace tavrin::wg
