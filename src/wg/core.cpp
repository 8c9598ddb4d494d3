#include "wg/core.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "util/memory.h"
#include "wg/core_state.h"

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

}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

void Core::State::releaseAfterShrink(size_t now) {
  footprintPeak = std::max(footprintPeak, now);
  if (now > footprintPeak / 2 || footprintPeak - now < (size_t(1) << 20)) return;
  footprintPeak = now;
  releaseFreeMemory();
}

void Core::State::precompute(Peer& p) {
  const LocalIdentity& id = identity();
  p.keys.staticStaticOk =
      id.set && dh(p.keys.staticStatic.data(), id.priv.data(), p.keys.remoteStatic.data());
}

void Core::State::removePeer(PeerMap::iterator it) {
  Peer& p = *it->second;
  dropSessions(p);
  allowed.removeOwner(&p);
  peers.erase(it);
}

Core::Core(Clock& clock, CoreOptions options) : s_(std::make_unique<State>(clock, options)) {}

Core::~Core() {
  MutexLock hk(s_->hsMu);
  MutexLock lk(s_->mu);
  while (!s_->peers.empty()) s_->removePeer(s_->peers.begin());
}

void Core::apply(const ConfigChange& change, Outbox& out) {
  State& s = *s_;
  // hsMu is held throughout, so the identity and the peer table change under no one else's
  // eyes but the packet path's; the data lock is let go between two peers whenever a packet
  // thread waits for it, so that packets keep flowing through a change of thousands of peers.
  // The Diffie-Hellman work of a new key or new peers is done before the data lock is taken.
  // The packet path sees each peer's change whole, and the change as a whole gradually.
  MutexLock hk(s.hsMu);
  UniqueLock lk(s.mu, kDeferLock);
  if (change.privateKey) {
    const Key& k = *change.privateKey;
    LocalIdentity next;
    bool changed = false;
    const LocalIdentity& current = s.identity();
    if (isZero(k)) {
      changed = current.set;
    } else if (!current.set || !constantTimeEqual(k.data(), current.priv.data(), kKeyLen)) {
      // A key the library cannot derive from leaves the device without an identity.
      auto pub = x25519Public(k);
      changed = current.set || pub.ok();
      next.set = pub.ok();
      if (pub) {
        next.priv.b = k;
        next.pub = *pub;
      }
    }
    if (changed) {
      // Every peer's static-static secret under the new key, in the table's order.
      std::vector<std::pair<SecretBytes, bool>> shared(s.peerTable().size());
      size_t i = 0;
      for (auto& [key, p] : s.peerTable()) {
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
      s.yieldToPackets();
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
      const LocalIdentity& id = s.identity();
      if (pc.remove || pc.updateOnly || (id.set && pc.publicKey == id.pub)) continue;
      if (s.peerTable().count(pc.publicKey)) continue;
      auto p = std::make_unique<Peer>();
      p->keys.remoteStatic = pc.publicKey;
      p->cookies.init(pc.publicKey);
      s.precompute(*p);
      made[i - begin] = std::move(p);
    }
    lk.lock();
    for (size_t i = begin; i < end; i++) {
      if (i > begin) s.yieldToPackets();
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
  MutexLock lk(s.mu);
  if (s.local.set && withKeys) st.privateKey = s.local.priv.b;
  st.peers.reserve(s.peers.size());
  for (auto it = s.peers.begin(); it != s.peers.end();) {
    if (s.dataWaiting.load(std::memory_order_relaxed) > 0) {
      Key next = it->first;
      s.letPacketsThrough();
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
  MutexLock lk(s_->mu);
  s_->mtu = mtu;
}

void Core::setUp(bool up, Outbox& out) {
  State& s = *s_;
  MutexLock lk(s.mu);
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

}  // namespace tavrin::wg
