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
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/core.h"
#include "wg/keypair.h"
#include "wg/noise.h"
#include "wg/rate_limiter.h"
#include "wg/timers.h"

namespace tavrin::wg {

// A configured peer: its keys, handshake and sessions, timers, the packets waiting for a
// session, and its counters.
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
  Clock& clock;
  CoreOptions opt;
  std::atomic<uint64_t> sealFailures{0};  // counted without a lock, by the threads that seal
  // Lock order: hsMu, then mu. The identity, the peer table and the peers' keys change only
  // with both held (apply, the destructor), so either one is enough to read them.
  std::mutex hsMu;  // the handshake lock: the fields below it up to mu, and each peer's
                    // lastTimestamp and lastInitiationConsumed
  CookieChecker checker;
  RateLimiter limiter;
  RateLimiter cookieLimiter;
  int64_t loadWindowStart = -1;
  int loadCount = 0;
  int64_t underLoadUntil = -1;
  uint64_t handshakeWork = 0;

  std::mutex mu;  // the data lock: everything else
  LocalIdentity local;
  std::map<Key, std::unique_ptr<Peer>> peers;
  std::unordered_map<uint32_t, IndexEntry> index;
  AllowedIps<Peer> allowed;
  size_t mtu = 0;
  bool up = false;
  // What the peers and the routing table held at most since memory last went back (bytes,
  // roughly); with hsMu.
  size_t footprintPeak = 0;

  // Packet-path threads waiting for the data lock. Long walks over every peer (a status, a
  // configuration change) let go of the lock, between two peers, whenever one waits, and wait
  // for it to get in first: a mutex handed back at once would go to the same thread again.
  std::atomic<uint32_t> dataWaiting{0};

  State(Clock& c, CoreOptions o) : clock(c), opt(o) {}

  // New peers made (and their keys precomputed) at a time by apply(), before it takes the
  // data lock to add them.
  static constexpr size_t kSlice = 64;

  // Between two peers of a long walk with the data lock held: lets a waiting packet-path
  // thread in first. True when the lock was let go, and what the walk held may have changed.
  bool yieldToPackets(std::unique_lock<std::mutex>& lk) {
    if (dataWaiting.load(std::memory_order_relaxed) == 0) return false;
    letPacketsThrough(lk);
    return true;
  }

  // The packet path's way into the data lock: counted as waiting only when it has to wait.
  // It spins for the first 5 us of a wait, without giving up its core: a long walk lets go
  // within one peer's work, and a thread put to sleep takes longer than that to wake.
  std::unique_lock<std::mutex> lockForPackets() {
    if (mu.try_lock()) return std::unique_lock(mu, std::adopt_lock);
    dataWaiting.fetch_add(1, std::memory_order_relaxed);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
    bool held = false;
    do {
      spinPause();
      held = mu.try_lock();
    } while (!held && std::chrono::steady_clock::now() < until);
    if (!held) mu.lock();
    dataWaiting.fetch_sub(1, std::memory_order_relaxed);
    return std::unique_lock(mu, std::adopt_lock);
  }

  static void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }

  // Lets the waiting packet-path threads take the data lock, waiting for them for at most a
  // millisecond, then takes it back.
  void letPacketsThrough(std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (dataWaiting.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lk.lock();
  }

  // Roughly what the peers and their routes hold; with either lock.
  size_t footprint() const {
    return peers.size() * sizeof(Peer) + allowed.nodeCount() * 4 * sizeof(void*);
  }

  // After a change, without the data lock: when the peers and routes have shrunk to half of
  // what they held, and by a megabyte at least, the allocator gives the freed memory back.
  void releaseAfterShrink(size_t now);

  // Peers (core.cpp).
  void precompute(Peer& p);
  void removePeer(std::map<Key, std::unique_ptr<Peer>>::iterator it);

  // The index table (core_index.cpp).
  uint32_t newIndex(Peer* peer, KeypairPtr kp);
  void dropKeypair(KeypairPtr& kp);
  void dropHandshake(Peer& p);
  void dropSessions(Peer& p);

  // Handshakes (core_handshake.cpp). Messages that come in are handled with hsMu held, which
  // take mu only for the bookkeeping, so that their Diffie-Hellman work never holds up the
  // data path. Our own initiations are made with mu held.
  bool underLoad(int64_t now);
  void initiateHandshake(Peer& p, bool retry, Outbox& out);
  // MAC and load checks shared by initiations and responses. True: go on to the DH work.
  bool admit(const uint8_t* msg, size_t len, uint32_t sender, const IPPort& from, bool busy,
             Outbox& out);
  void onInitiation(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out);
  // Whether our initiation under index `receiver` is still the one in flight for p.
  bool awaiting(const Peer& p, uint32_t receiver, std::unordered_map<uint32_t, IndexEntry>::iterator it);
  void onResponse(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out);
  void onCookieReply(const uint8_t* buf);

  // Data (core_data.cpp).
  void sendOwn(Peer& p, Outbox& out, std::span<const uint8_t> data);
  bool usable(const KeypairPtr& kp, int64_t now) const;
  size_t paddedLen(size_t len) const;
  // Reserves a nonce on the current session and does the per-packet bookkeeping; the
  // caller seals. Returns the keypair, or null when the packet must wait. `now` is read once
  // per batch: the clock costs more than the bookkeeping.
  KeypairPtr reserve(Peer& p, size_t plainLen, size_t wireLen, uint64_t& nonce, int64_t now,
                     Outbox& out);
  void stage(Peer& p, const uint8_t* pkt, size_t len);
  // Seals and sends what waits for p once it has a session, with mu held.
  void sendStaged(Peer& p, Outbox& out);
  void sendKeepalive(Peer& p, Outbox& out);
  // Writes a data message's header in front of its payload; returns the payload.
  static uint8_t* dataHeader(const Keypair& kp, uint64_t nonce, uint8_t* buf);
  // Seals in place; false when the cipher failed, which leaves zeros and counts the packet
  // as dropped.
  bool sealData(const Keypair& kp, uint64_t nonce, uint8_t* buf, size_t paddedLen);
  // After a packet on kp was authenticated and found fresh; `now` as for reserve().
  void received(Peer& p, const KeypairPtr& kp, const IPPort& from, size_t wireLen,
                bool hasPayload, int64_t now, Outbox& out);

  // Timers (core_timers.cpp).
  void fire(Peer& p, PeerTimers::Timer t, Outbox& out);
};

}  // namespace tavrin::wg
