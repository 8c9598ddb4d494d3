#include "wg/core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "wg/allowed_ips.h"
#include "wg/batch_workers.h"
#include "wg/cookie.h"
#include "wg/noise.h"
#include "wg/replay.h"
#include "wg/timers.h"
#include "util/memory.h"

namespace tavrin::wg {

namespace {

class SystemClock final : public Clock {
 public:
  int64_t now() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t wallNow() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

struct Peer;

struct Keypair {
  DataAead sendKey;  // set up once here, so that each packet only brings its nonce
  DataAead recvKey;
  uint64_t sendNonce = 0;
  ReplayFilter replay;
  int64_t created = 0;
  bool initiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Peer* peer = nullptr;
};
using KeypairPtr = std::shared_ptr<Keypair>;

// Before the keypair is shared.
void setKeys(Keypair& kp, Handshake& hs, bool initiator) {
  SecretBytes send, recv;
  deriveKeys(hs, initiator, send, recv);
  kp.sendKey.setKey(send.data(), DataAead::Use::Seal);
  kp.recvKey.setKey(recv.data(), DataAead::Use::Open);
}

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

struct IndexEntry {
  Peer* peer = nullptr;
  KeypairPtr keypair;  // null for a handshake in flight
};

// Token bucket per source address, for handshakes that carry a valid cookie while we are
// under load. The table is capped: when full it forgets idle sources, or everything.
class RateLimiter {
 public:
  bool allow(const IPPort& from, int64_t now) {
    std::string key(reinterpret_cast<const char*>(from.ip.bytes()), from.ip.is4() ? 4 : 16);
    if (buckets_.size() >= kMaxEntries) {
      std::erase_if(buckets_, [&](auto& kv) { return now - kv.second.last > kSecond; });
      if (buckets_.size() >= kMaxEntries) buckets_.clear();
    }
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{kBurst * kCost, now});
    Bucket& b = it->second;
    if (!fresh) {
      b.tokens = std::min(kBurst * kCost, b.tokens + (now - b.last));
      b.last = now;
    }
    if (b.tokens < kCost) return false;
    b.tokens -= kCost;
    return true;
  }

  // Whether allow() would say yes now, changing nothing.
  bool wouldAllow(const IPPort& from, int64_t now) const {
    std::string key(reinterpret_cast<const char*>(from.ip.bytes()), from.ip.is4() ? 4 : 16);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) return true;
    return std::min(kBurst * kCost, it->second.tokens + (now - it->second.last)) >= kCost;
  }

 private:
  struct Bucket {
    int64_t tokens;
    int64_t last;
  };
  static constexpr int64_t kCost = kSecond / 20;  // 20 handshakes per second per source
  static constexpr int64_t kBurst = 5;
  static constexpr size_t kMaxEntries = 4096;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The bytes a cookie is bound to: the source address, then its port (big-endian).
size_t cookieSource(const IPPort& from, uint8_t out[18]) {
  size_t n = from.ip.is4() ? 4 : 16;
  memcpy(out, from.ip.bytes(), n);
  out[n] = uint8_t(from.port >> 8);
  out[n + 1] = uint8_t(from.port);
  return n + 2;
}

}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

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
  void releaseAfterShrink(size_t now) {
    footprintPeak = std::max(footprintPeak, now);
    if (now > footprintPeak / 2 || footprintPeak - now < (size_t(1) << 20)) return;
    footprintPeak = now;
    releaseFreeMemory();
  }

  // ---- index table ----
  uint32_t newIndex(Peer* peer, KeypairPtr kp) {
    for (;;) {
      uint32_t i;
      mustRandomBytes(&i, sizeof i);
      if (index.try_emplace(i, IndexEntry{peer, std::move(kp)}).second) return i;
    }
  }
  void dropKeypair(KeypairPtr& kp) {
    if (!kp) return;
    auto it = index.find(kp->localIndex);
    if (it != index.end() && it->second.keypair == kp) index.erase(it);
    kp.reset();
  }
  void dropHandshake(Peer& p) {
    if (p.hs.state != Handshake::State::None) {
      auto it = index.find(p.hs.localIndex);
      if (it != index.end() && !it->second.keypair && it->second.peer == &p) index.erase(it);
    }
    p.hs.clear();
  }
  void dropSessions(Peer& p) {
    dropKeypair(p.previous);
    dropKeypair(p.current);
    dropKeypair(p.next);
    dropHandshake(p);
  }

  // ---- peers ----
  void precompute(Peer& p) {
    p.keys.staticStaticOk =
        local.set && dh(p.keys.staticStatic.data(), local.priv.data(), p.keys.remoteStatic.data());
  }
  void removePeer(std::map<Key, std::unique_ptr<Peer>>::iterator it) {
    Peer& p = *it->second;
    dropSessions(p);
    allowed.removeOwner(&p);
    peers.erase(it);
  }

  bool underLoad(int64_t now) {
    if (loadWindowStart < 0 || now - loadWindowStart >= kSecond) {
      loadWindowStart = now;
      loadCount = 0;
    }
    if (++loadCount > opt.underLoadRate) underLoadUntil = now + kSecond;
    return now < underLoadUntil;
  }

  // ---- sending ----
  void sendOwn(Peer& p, Outbox& out, std::span<const uint8_t> data) {
    out.send(p.endpoint, data);
    p.txBytes += data.size();
  }

  void initiateHandshake(Peer& p, bool retry, Outbox& out) {
    int64_t now = clock.now();
    if (!retry) p.timers.handshakeAttempts = 0;
    if (!up || !local.set || !p.endpoint.valid()) return;
    if (!retry && p.lastInitiationSent >= 0 && now - p.lastInitiationSent < kRekeyTimeout) return;
    dropHandshake(p);
    uint8_t ts[12];
    tai64n(ts, clock.wallNow());
    uint32_t idx = newIndex(&p, nullptr);
    MsgInitiation msg;
    if (!createInitiation(local, p.keys, ts, idx, p.hs, msg)) {
      index.erase(idx);
      return;
    }
    p.lastInitiationSent = now;
    p.cookies.addMacs(reinterpret_cast<uint8_t*>(&msg), sizeof msg, now);
    sendOwn(p, out, {reinterpret_cast<const uint8_t*>(&msg), sizeof msg});
    p.timers.anyAuthenticatedPacketTraversal(now);
    p.timers.anyAuthenticatedPacketSent();
    p.timers.handshakeInitiated(now);
  }

  bool usable(const KeypairPtr& kp, int64_t now) const {
    return kp && kp->sendNonce < kRejectAfterMessages && now - kp->created < kRejectAfterTime;
  }

  size_t paddedLen(size_t len) const {
    size_t padded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
    if (mtu > 0 && padded > mtu) padded = std::max(len, mtu);
    return padded;
  }

  // Reserves a nonce on the current session and does the per-packet bookkeeping; the
  // caller seals. Returns the keypair, or null when the packet must wait. `now` is read once
  // per batch: the clock costs more than the bookkeeping.
  KeypairPtr reserve(Peer& p, size_t plainLen, size_t wireLen, uint64_t& nonce, int64_t now,
                     Outbox& out) {
    if (!usable(p.current, now) || !p.endpoint.valid()) return nullptr;
    KeypairPtr kp = p.current;
    nonce = kp->sendNonce++;
    p.txBytes += wireLen;
    if (plainLen > 0) p.timers.dataSent(now);
    p.timers.anyAuthenticatedPacketSent();
    p.timers.anyAuthenticatedPacketTraversal(now);
    if (nonce >= kRekeyAfterMessages || (kp->initiator && now - kp->created >= kRekeyAfterTime))
      initiateHandshake(p, false, out);
    return kp;
  }

  void stage(Peer& p, const uint8_t* pkt, size_t len) {
    if (p.staged.size() >= opt.stagedLimit) p.staged.pop_front();
    p.staged.emplace_back(pkt, pkt + len);
  }

  void sendStaged(Peer& p, Outbox& out) {
    if (!up) return;
    std::vector<uint8_t> buf;
    int64_t now = clock.now();
    while (!p.staged.empty()) {
      std::vector<uint8_t>& pkt = p.staged.front();
      size_t plen = paddedLen(pkt.size());
      size_t wire = kDataHeaderLen + plen + kTagLen;
      uint64_t nonce = 0;
      KeypairPtr kp = reserve(p, pkt.size(), wire, nonce, now, out);
      if (!kp) {
        initiateHandshake(p, false, out);
        return;
      }
      buf.assign(wire, 0);
      if (!pkt.empty()) memcpy(buf.data() + kDataHeaderLen, pkt.data(), pkt.size());
      p.txBytes -= wire;  // sendOwn counts it
      if (sealData(*kp, nonce, buf.data(), plen)) sendOwn(p, out, buf);
      p.staged.pop_front();
    }
  }

  void sendKeepalive(Peer& p, Outbox& out) {
    if (p.staged.empty()) p.staged.emplace_back();
    sendStaged(p, out);
  }

  // Writes a data message's header in front of its payload; returns the payload.
  static uint8_t* dataHeader(const Keypair& kp, uint64_t nonce, uint8_t* buf) {
    putLe32(buf, kData);
    putLe32(buf + 4, kp.remoteIndex);
    putLe64(buf + 8, nonce);
    return buf + kDataHeaderLen;
  }

  // Seals in place; false when the cipher failed, which leaves zeros and counts the packet
  // as dropped.
  bool sealData(const Keypair& kp, uint64_t nonce, uint8_t* buf, size_t paddedLen) {
    uint8_t* payload = dataHeader(kp, nonce, buf);
    if (kp.sendKey.seal(nonce, payload, paddedLen, payload)) return true;
    sealFailures.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  // ---- handshakes ----
  // These run with hsMu held and take mu only for the bookkeeping, so that the
  // Diffie-Hellman work never holds up the data path.

  // MAC and load checks shared by initiations and responses. True: go on to the DH work.
  bool admit(const uint8_t* msg, size_t len, uint32_t sender, const IPPort& from, bool busy,
             Outbox& out) {
    if (!local.set) return false;
    int64_t now = clock.now();
    if (opt.limitCookieReplies && (busy || now < underLoadUntil) &&
        !cookieLimiter.wouldAllow(from, now)) {
      // Under load, a source that has used up both its cookie replies and its handshakes gets
      // nothing whatever its MACs say: a flood from it then costs no MAC work at all.
      if (!limiter.wouldAllow(from, now)) return false;
      // No cookie reply can go to it now, so only a message with a valid MAC2 can come to
      // anything: that MAC goes first, and a flood without one costs that one MAC. Counting
      // it before its MAC1 only keeps the core asking for cookies, as it already does.
      underLoad(now);
      uint8_t src[18];
      std::span<const uint8_t> source{src, cookieSource(from, src)};
      if (!checker.checkMac2(msg, len, source, now) || !checker.checkMac1(msg, len)) return false;
      if (!limiter.allow(from, now)) return false;
      handshakeWork++;
      return true;
    }
    if (!checker.checkMac1(msg, len)) return false;
    bool load = underLoad(now);  // every message counts, busy or not
    if (load || busy) {
      uint8_t src[18];
      std::span<const uint8_t> source{src, cookieSource(from, src)};
      if (!checker.checkMac2(msg, len, source, now)) {
        if (opt.limitCookieReplies && !cookieLimiter.allow(from, now)) return false;
        MsgCookieReply reply;
        checker.createReply(msg, len, sender, source, now, reply);
        out.send(from, {reinterpret_cast<const uint8_t*>(&reply), sizeof reply});
        return false;
      }
      if (!limiter.allow(from, now)) return false;
    }
    handshakeWork++;
    return true;
  }

  void onInitiation(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out) {
    MsgInitiation msg;
    memcpy(&msg, buf, sizeof msg);
    if (!admit(buf, sizeof msg, getLe32(msg.sender), from, busy, out)) return;
    ConsumedInitiation c;
    auto find = [&](const Key& k) -> const PeerKeys* {
      auto it = peers.find(k);
      return it == peers.end() ? nullptr : &it->second->keys;
    };
    if (!consumeInitiation(local, msg, find, c)) return;
    Peer& p = *peers.find(c.remoteStatic)->second;
    int64_t now = clock.now();
    // An old or repeated timestamp is a replay; too many too fast is a flood.
    if (memcmp(c.timestamp, p.lastTimestamp, 12) <= 0) return;
    if (p.lastInitiationConsumed >= 0 && now - p.lastInitiationConsumed < kHandshakeInitiationRate)
      return;
    memcpy(p.lastTimestamp, c.timestamp, 12);
    p.lastInitiationConsumed = now;
    uint32_t idx = 0;
    {
      std::lock_guard lk(mu);
      dropHandshake(p);
      p.endpoint = from;
      p.rxBytes += sizeof msg;
      p.timers.anyAuthenticatedPacketReceived();
      p.timers.anyAuthenticatedPacketTraversal(now);
      if (!up) return;
      // Reserved for the response, which is made outside the data lock.
      idx = newIndex(&p, nullptr);
    }

    MsgResponse resp;
    auto kp = std::make_shared<Keypair>();
    bool made = createResponse(p.keys, idx, c.hs, resp);
    if (made) {
      kp->remoteIndex = c.hs.remoteIndex;
      setKeys(*kp, c.hs, false);
    }
    std::lock_guard lk(mu);
    auto it = index.find(idx);
    bool reserved = it != index.end() && it->second.peer == &p && !it->second.keypair;
    if (!made || !up || !reserved) {
      if (reserved) index.erase(it);
      return;
    }
    kp->created = now;
    kp->initiator = false;
    kp->localIndex = idx;
    kp->peer = &p;
    it->second.keypair = kp;
    // A responder may not send on the new session until the initiator has used it.
    dropKeypair(p.next);
    p.next = kp;

    p.cookies.addMacs(reinterpret_cast<uint8_t*>(&resp), sizeof resp, now);
    sendOwn(p, out, {reinterpret_cast<const uint8_t*>(&resp), sizeof resp});
    p.timers.anyAuthenticatedPacketTraversal(now);
    p.timers.anyAuthenticatedPacketSent();
    p.timers.sessionDerived(now);
  }

  // Whether our initiation under index `receiver` is still the one in flight for p.
  bool awaiting(const Peer& p, uint32_t receiver, std::unordered_map<uint32_t, IndexEntry>::iterator it) {
    return it != index.end() && !it->second.keypair && it->second.peer == &p &&
           p.hs.state == Handshake::State::InitiationCreated && p.hs.localIndex == receiver;
  }

  void onResponse(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out) {
    MsgResponse msg;
    memcpy(&msg, buf, sizeof msg);
    uint32_t receiver = getLe32(msg.receiver);
    Peer* peer = nullptr;
    Handshake hs;
    {
      std::lock_guard lk(mu);
      auto it = index.find(receiver);
      if (it == index.end() || it->second.keypair) return;
      peer = it->second.peer;
      if (!awaiting(*peer, receiver, it)) return;
      hs = peer->hs;
    }
    Peer& p = *peer;  // peers are removed only with hsMu held, as it is here
    if (!admit(buf, sizeof msg, getLe32(msg.sender), from, busy, out)) return;
    if (!consumeResponse(local, p.keys, msg, hs)) return;
    int64_t now = clock.now();
    auto kp = std::make_shared<Keypair>();
    kp->localIndex = hs.localIndex;
    kp->remoteIndex = hs.remoteIndex;
    setKeys(*kp, hs, true);
    kp->created = now;
    kp->initiator = true;
    kp->peer = &p;

    std::lock_guard lk(mu);
    // Our initiation may have been replaced or dropped while the response was checked.
    auto it = index.find(receiver);
    if (!awaiting(p, receiver, it)) return;
    p.hs.clear();
    it->second.keypair = kp;
    dropKeypair(p.previous);
    if (p.next) {
      // An unconfirmed session from the other side is superseded by ours.
      dropKeypair(p.current);
      p.previous = std::move(p.next);
      p.next.reset();
    } else {
      p.previous = std::move(p.current);
    }
    p.current = kp;

    p.endpoint = from;
    p.rxBytes += sizeof msg;
    p.lastHandshakeWall = clock.wallNow();
    p.timers.anyAuthenticatedPacketReceived();
    p.timers.anyAuthenticatedPacketTraversal(now);
    p.timers.handshakeComplete();
    p.timers.sessionDerived(now);
    if (p.staged.empty())
      sendKeepalive(p, out);
    else
      sendStaged(p, out);
  }

  void onCookieReply(const uint8_t* buf) {
    MsgCookieReply msg;
    memcpy(&msg, buf, sizeof msg);
    std::lock_guard lk(mu);
    auto it = index.find(getLe32(msg.receiver));
    if (it == index.end()) return;
    it->second.peer->cookies.consumeReply(msg, clock.now());
  }

  // ---- receiving data ----
  // After a packet on kp was authenticated and found fresh; `now` as for reserve().
  void received(Peer& p, const KeypairPtr& kp, const IPPort& from, size_t wireLen,
                bool hasPayload, int64_t now, Outbox& out) {
    if (p.next == kp) {
      dropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      p.next.reset();
      p.lastHandshakeWall = clock.wallNow();
      p.timers.handshakeComplete();
      sendStaged(p, out);
    }
    p.endpoint = from;
    p.rxBytes += wireLen;
    p.timers.anyAuthenticatedPacketReceived();
    p.timers.anyAuthenticatedPacketTraversal(now);
    if (hasPayload) p.timers.dataReceived(now);
    // Sessions we started are renewed before they expire, even if we only receive.
    if (p.current == kp && kp->initiator && !p.timers.sentLastMinuteHandshake &&
        now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p.timers.sentLastMinuteHandshake = true;
      initiateHandshake(p, false, out);
    }
  }

  // ---- timers ----
  void fire(Peer& p, PeerTimers::Timer t, Outbox& out) {
    int64_t now = clock.now();
    switch (t) {
      case PeerTimers::RetransmitHandshake:
        if (p.timers.handshakeAttempts > kMaxTimerHandshakes) {
          // Give up; packets waiting for this peer are dropped.
          p.timers.arm(PeerTimers::SendKeepalive, PeerTimers::kOff);
          p.staged.clear();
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
};

Core::Core(Clock& clock, CoreOptions options) : s_(std::make_unique<State>(clock, options)) {}

Core::~Core() {
  std::lock_guard hk(s_->hsMu);
  std::lock_guard lk(s_->mu);
  while (!s_->peers.empty()) s_->removePeer(s_->peers.begin());
}

void Core::apply(const ConfigChange& change, Outbox& out) {
  State& s = *s_;
  // hsMu is held throughout, so the identity and the peer table change under no one else's
  // eyes but the packet path's; the data lock is let go between two peers whenever a packet
  // thread waits for it, so that packets keep flowing through a change of thousands of peers.
  // The Diffie-Hellman work of a new key or new peers is done before the data lock is taken.
  // The packet path sees each peer's change whole, and the change as a whole gradually.
  std::lock_guard hk(s.hsMu);
  std::unique_lock lk(s.mu, std::defer_lock);
  if (change.privateKey) {
    const Key& k = *change.privateKey;
    LocalIdentity next;
    bool changed = false;
    if (isZero(k)) {
      changed = s.local.set;
    } else if (!s.local.set || !constantTimeEqual(k.data(), s.local.priv.data(), kKeyLen)) {
      // A key the library cannot derive from leaves the device without an identity.
      auto pub = x25519Public(k);
      changed = s.local.set || pub.ok();
      next.set = pub.ok();
      if (pub) {
        next.priv.b = k;
        next.pub = *pub;
      }
    }
    if (changed) {
      // Every peer's static-static secret under the new key, in the table's order.
      std::vector<std::pair<SecretBytes, bool>> shared(s.peers.size());
      size_t i = 0;
      for (auto& [key, p] : s.peers) {
        auto& [secret, ok] = shared[i++];
        ok = next.set && dh(secret.data(), next.priv.data(), p->keys.remoteStatic.data());
      }
      lk.lock();
      s.local = next;
      s.checker.init(s.local.pub);
      // Sessions made under the old identity are void; a peer with our own key cannot be.
      i = 0;
      for (auto& [key, p] : s.peers) {
        s.dropSessions(*p);
        p->keys.staticStatic = shared[i].first;
        p->keys.staticStaticOk = shared[i].second;
        i++;
      }
      auto self = s.peers.find(s.local.pub);
      if (s.local.set && self != s.peers.end()) s.removePeer(self);
      lk.unlock();
    }
  }
  if (change.replacePeers) {
    lk.lock();
    while (!s.peers.empty()) {
      s.removePeer(s.peers.begin());
      s.yieldToPackets(lk);
    }
    lk.unlock();
  }

  // A slice of the changes at a time: its new peers are made and their keys precomputed
  // without the data lock, then the slice is applied with it.
  std::vector<std::unique_ptr<Peer>> made;
  for (size_t begin = 0; begin < change.peers.size(); begin += State::kSlice) {
    size_t end = std::min(change.peers.size(), begin + State::kSlice);
    made.clear();
    made.resize(end - begin);
    for (size_t i = begin; i < end; i++) {
      const PeerChange& pc = change.peers[i];
      if (pc.remove || pc.updateOnly || (s.local.set && pc.publicKey == s.local.pub)) continue;
      if (s.peers.count(pc.publicKey)) continue;
      auto p = std::make_unique<Peer>();
      p->keys.remoteStatic = pc.publicKey;
      p->cookies.init(pc.publicKey);
      s.precompute(*p);
      made[i - begin] = std::move(p);
    }
    lk.lock();
    for (size_t i = begin; i < end; i++) {
      if (i > begin) s.yieldToPackets(lk);
      const PeerChange& pc = change.peers[i];
      if (s.local.set && pc.publicKey == s.local.pub) continue;
      auto it = s.peers.find(pc.publicKey);
      if (pc.remove) {
        if (it != s.peers.end()) s.removePeer(it);
        continue;
      }
      bool created = false;
      if (it == s.peers.end()) {
        if (pc.updateOnly) continue;
        std::unique_ptr<Peer>& p = made[i - begin];
        if (!p) {
          // There when the slice's new peers were made, and removed since by this change.
          p = std::make_unique<Peer>();
          p->keys.remoteStatic = pc.publicKey;
          p->cookies.init(pc.publicKey);
          s.precompute(*p);
        }
        it = s.peers.emplace(pc.publicKey, std::move(p)).first;
        created = true;
      }
      Peer& p = *it->second;
      if (pc.presharedKey) p.keys.psk.b = *pc.presharedKey;
      if (pc.endpoint) p.endpoint = *pc.endpoint;
      if (pc.replaceAllowedIps) s.allowed.removeOwner(&p);
      for (const Prefix& ip : pc.allowedIps) s.allowed.insert(ip, &p);
      if (pc.persistentKeepalive) {
        uint16_t old = created ? 0 : p.timers.persistentKeepaliveInterval;
        p.timers.persistentKeepaliveInterval = *pc.persistentKeepalive;
        if (old == 0 && *pc.persistentKeepalive > 0 && s.up) s.sendKeepalive(p, out);
      }
    }
    lk.unlock();
  }
  made.clear();
  s.releaseAfterShrink(s.footprint());
}

CoreStatus Core::status(KeyMaterial keys) {
  State& s = *s_;
  CoreStatus st;
  bool withKeys = keys == KeyMaterial::Include;
  // The data lock is let go for the packet path as in apply(); a peer the walk has not
  // reached yet when it is removed is left out, one added behind the walk is not listed.
  std::unique_lock lk(s.mu);
  if (s.local.set && withKeys) st.privateKey = s.local.priv.b;
  st.peers.reserve(s.peers.size());
  for (auto it = s.peers.begin(); it != s.peers.end();) {
    if (s.dataWaiting.load(std::memory_order_relaxed) > 0) {
      Key next = it->first;
      s.letPacketsThrough(lk);
      it = s.peers.lower_bound(next);
      if (it == s.peers.end()) break;
    }
    const Peer& p = *it->second;
    PeerStatus& ps = st.peers.emplace_back();
    ps.publicKey = it->first;
    if (withKeys) ps.presharedKey = p.keys.psk.b;
    ps.endpoint = p.endpoint;
    ps.lastHandshakeWall = p.lastHandshakeWall;
    ps.rxBytes = p.rxBytes;
    ps.txBytes = p.txBytes;
    ps.persistentKeepalive = p.timers.persistentKeepaliveInterval;
    ps.allowedIps = s.allowed.prefixesOf(&p);
    ++it;
  }
  return st;
}

void Core::setMtu(size_t mtu) {
  std::lock_guard lk(s_->mu);
  s_->mtu = mtu;
}

void Core::setUp(bool up, Outbox& out) {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  if (s.up == up) return;
  s.up = up;
  for (auto& [key, p] : s.peers) {
    if (!up) {
      s.dropSessions(*p);
      p->timers.stopAll();
      p->staged.clear();
      p->lastInitiationSent = -1;
    } else if (p->timers.persistentKeepaliveInterval > 0) {
      s.sendKeepalive(*p, out);
    }
  }
}

namespace {

// The cipher work of a batch, over the device's workers when it has them.
void spread(BatchWorkers* workers, size_t n, const std::function<void(size_t, size_t)>& work) {
  if (workers) {
    workers->forEach(n, work);
  } else if (n > 0) {
    work(0, n);
  }
}

// Routing answers for one pass over a batch, under the core's lock (the table cannot change
// meanwhile). The packets of a batch mostly share their address, and the trie walk costs a
// step per bit: the last answer serves the next packet with the same address.
class RouteMemo {
 public:
  explicit RouteMemo(const AllowedIps<Peer>& table) : table_(table) {}
  // family 4 reads 4 bytes of addr, family 6 reads 16.
  Peer* lookup(uint8_t family, const uint8_t* addr) {
    size_t n = family == 4 ? 4 : 16;
    if (family != family_ || memcmp(addr, addr_, n) != 0) {
      family_ = family;
      memcpy(addr_, addr, n);
      peer_ = table_.lookup(family, addr);
    }
    return peer_;
  }

 private:
  const AllowedIps<Peer>& table_;
  uint8_t family_ = 0;
  uint8_t addr_[16] = {};
  Peer* peer_ = nullptr;
};

}  // namespace

void Core::seal(std::span<TxPacket> packets, Outbox& out) {
  State& s = *s_;
  struct Job {
    KeypairPtr kp;
    uint64_t nonce;
    size_t padded;
  };
  thread_local std::vector<Job> jobs;
  jobs.clear();
  jobs.resize(packets.size());
  {
    auto lk = s.lockForPackets();
    int64_t now = s.clock.now();
    RouteMemo routes(s.allowed);
    for (size_t i = 0; i < packets.size(); i++) {
      TxPacket& t = packets[i];
      t.send = false;
      const uint8_t* pkt = t.buf + kDataHeaderLen;
      Peer* p = nullptr;
      if (t.len >= 20 && (pkt[0] >> 4) == 4)
        p = routes.lookup(4, pkt + 16);
      else if (t.len >= 40 && (pkt[0] >> 4) == 6)
        p = routes.lookup(6, pkt + 24);
      if (!p || !s.up) continue;
      size_t padded = s.paddedLen(t.len);
      if (t.cap < padded + kDataHeaderLen + kTagLen) continue;
      uint64_t nonce = 0;
      KeypairPtr kp;
      if (p->staged.empty())
        kp = s.reserve(*p, t.len, padded + kDataHeaderLen + kTagLen, nonce, now, out);
      if (!kp) {
        // Later packets must not overtake the ones already waiting.
        s.stage(*p, pkt, t.len);
        s.sendStaged(*p, out);
        continue;
      }
      t.to = p->endpoint;
      jobs[i] = Job{std::move(kp), nonce, padded};
    }
  }
  // The jobs vector is this thread's: helpers reach it through the reference, not their own.
  std::vector<Job>& batch = jobs;
  spread(s.opt.workers, packets.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      Job& j = batch[i];
      if (!j.kp) continue;
      TxPacket& t = packets[i];
      memset(t.buf + kDataHeaderLen + t.len, 0, j.padded - t.len);
      // The next packet on the same session is sealed with this one: the key stream of two
      // full-size packets is cheaper made together.
      size_t k = i + 1;
      bool pair = k < end && batch[k].kp == j.kp;
      if (pair) {
        Job& jk = batch[k];
        TxPacket& tk = packets[k];
        memset(tk.buf + kDataHeaderLen + tk.len, 0, jk.padded - tk.len);
        uint8_t* a = State::dataHeader(*j.kp, j.nonce, t.buf);
        uint8_t* b = State::dataHeader(*jk.kp, jk.nonce, tk.buf);
        bool sealed = j.kp->sendKey.sealTwo({j.nonce, a, j.padded, a}, {jk.nonce, b, jk.padded, b});
        if (!sealed) s.sealFailures.fetch_add(2, std::memory_order_relaxed);
        tk.len = kDataHeaderLen + jk.padded + kTagLen;
        tk.send = t.send = sealed;
      } else {
        t.send = s.sealData(*j.kp, j.nonce, t.buf, j.padded);
      }
      t.len = kDataHeaderLen + j.padded + kTagLen;
      if (pair) i = k;
    }
  });
  // Let go of the keypairs here, not in the slices: their counts would bounce between cores.
  for (Job& j : batch) j.kp.reset();
}

void Core::open(std::span<RxPacket> packets, Outbox& out) {
  State& s = *s_;
  thread_local std::vector<KeypairPtr> kps;
  kps.clear();
  kps.resize(packets.size());
  bool anyData = false;
  for (RxPacket& r : packets) {
    r.deliver = false;
    if (isHandshakeMessage(r.buf, r.len)) handshake({r.buf, r.len}, r.from, out, false);
  }
  {
    auto lk = s.lockForPackets();
    int64_t now = s.clock.now();
    for (size_t i = 0; i < packets.size(); i++) {
      RxPacket& r = packets[i];
      if (r.len < 4) continue;
      uint32_t type = getLe32(r.buf);
      if (type == kData && r.len >= kDataMinLen) {
        auto it = s.index.find(getLe32(r.buf + 4));
        if (it == s.index.end() || !it->second.keypair) continue;
        const KeypairPtr& kp = it->second.keypair;
        if (now - kp->created >= kRejectAfterTime) continue;
        if (getLe64(r.buf + 8) >= kRejectAfterMessages) continue;
        kps[i] = kp;
        anyData = true;
      }
    }
  }
  if (!anyData) return;
  std::vector<KeypairPtr>& batch = kps;  // this thread's, as in seal()
  spread(s.opt.workers, packets.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; i++) {
      if (!batch[i]) continue;
      RxPacket& r = packets[i];
      uint8_t* a = r.buf + kDataHeaderLen;
      size_t k = i + 1;
      if (k < end && batch[k] == batch[i]) {  // as in seal(): two of a session together
        RxPacket& rk = packets[k];
        uint8_t* b = rk.buf + kDataHeaderLen;
        bool ok[2];
        batch[i]->recvKey.openTwo({getLe64(r.buf + 8), a, r.len - kDataHeaderLen, a},
                                  {getLe64(rk.buf + 8), b, rk.len - kDataHeaderLen, b}, ok);
        if (!ok[0]) batch[i].reset();
        if (!ok[1]) batch[k].reset();
        i = k;
        continue;
      }
      if (!batch[i]->recvKey.open(getLe64(r.buf + 8), a, r.len - kDataHeaderLen, a)) batch[i].reset();
    }
  });
  auto lk = s.lockForPackets();
  int64_t now = s.clock.now();
  RouteMemo routes(s.allowed);
  for (size_t i = 0; i < packets.size(); i++) {
    KeypairPtr kp = std::move(kps[i]);
    if (!kp) continue;
    RxPacket& r = packets[i];
    // The session may have been dropped (peer removed, keys zeroed) while we decrypted.
    auto it = s.index.find(kp->localIndex);
    if (it == s.index.end() || it->second.keypair != kp) continue;
    if (!kp->replay.accept(getLe64(r.buf + 8), kRejectAfterMessages)) continue;
    Peer& p = *kp->peer;
    size_t plain = r.len - kDataMinLen;
    const uint8_t* pkt = r.buf + kDataHeaderLen;
    s.received(p, kp, r.from, r.len, plain > 0, now, out);
    if (plain == 0) continue;  // keepalive
    size_t ipLen = 0;
    Peer* owner = nullptr;
    if (plain >= 20 && (pkt[0] >> 4) == 4) {
      ipLen = size_t(pkt[2]) << 8 | pkt[3];
      owner = routes.lookup(4, pkt + 12);
    } else if (plain >= 40 && (pkt[0] >> 4) == 6) {
      ipLen = (size_t(pkt[4]) << 8 | pkt[5]) + 40;
      owner = routes.lookup(6, pkt + 8);
    }
    // Only well-formed packets from addresses this peer may use get through.
    if (owner != &p || ipLen < 20 || ipLen > plain) continue;
    r.len = ipLen;
    r.deliver = true;
  }
}

void Core::handshake(std::span<const uint8_t> msg, const IPPort& from, Outbox& out, bool busy) {
  State& s = *s_;
  if (!isHandshakeMessage(msg.data(), msg.size())) return;
  std::lock_guard hk(s.hsMu);
  switch (getLe32(msg.data())) {
    case kInitiation:
      s.onInitiation(msg.data(), from, busy, out);
      break;
    case kResponse:
      s.onResponse(msg.data(), from, busy, out);
      break;
    default:
      s.onCookieReply(msg.data());
      break;
  }
}

void Core::tick(Outbox& out) {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  if (!s.up) return;
  int64_t now = s.clock.now();
  for (auto& [key, p] : s.peers) {
    for (;;) {
      PeerTimers::Timer t = p->timers.popExpired(now);
      if (t == PeerTimers::kCount) break;
      s.fire(*p, t, out);
    }
  }
}

int64_t Core::nextDeadline() {
  std::lock_guard lk(s_->mu);
  int64_t best = std::numeric_limits<int64_t>::max();
  if (!s_->up) return best;
  for (auto& [key, p] : s_->peers) best = std::min(best, p->timers.nextDeadline());
  return best;
}

uint64_t Core::handshakeWork() {
  std::lock_guard lk(s_->hsMu);
  return s_->handshakeWork;
}

uint64_t Core::sealFailures() { return s_->sealFailures.load(std::memory_order_relaxed); }

uint64_t Core::handshakeMacs() {
  std::lock_guard lk(s_->hsMu);
  return s_->checker.macs();
}

}  // namespace tavrin::wg
