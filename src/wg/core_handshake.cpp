// Handshake messages: initiations we make, and the initiations, responses and cookie replies
// that come in, with the MAC and load checks in front of their Diffie-Hellman work.
#include <cstring>

#include "wg/core_state.h"

namespace tavrin::wg {

namespace {

// The bytes a cookie is bound to: the source address, then its port (big-endian).
size_t cookieSource(const IPPort& from, uint8_t out[18]) {
  size_t n = from.ip.is4() ? 4 : 16;
  memcpy(out, from.ip.bytes(), n);
  out[n] = uint8_t(from.port >> 8);
  out[n + 1] = uint8_t(from.port);
  return n + 2;
}

}  // namespace

bool Core::State::underLoad(int64_t now) {
  if (loadWindowStart < 0 || now - loadWindowStart >= kSecond) {
    loadWindowStart = now;
    loadCount = 0;
  }
  if (++loadCount > opt.underLoadRate) underLoadUntil = now + kSecond;
  return now < underLoadUntil;
}

void Core::State::initiateHandshake(Peer& p, bool retry, Outbox& out) {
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

bool Core::State::admit(const uint8_t* msg, size_t len, uint32_t sender, const IPPort& from, bool busy,
                        Outbox& out) {
  if (!identity().set) return false;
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

void Core::State::onInitiation(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out) {
  MsgInitiation msg;
  memcpy(&msg, buf, sizeof msg);
  if (!admit(buf, sizeof msg, getLe32(msg.sender), from, busy, out)) return;
  ConsumedInitiation c;
  const PeerMap& table = peerTable();
  auto find = [&](const Key& k) -> const PeerKeys* {
    auto it = table.find(k);
    return it == table.end() ? nullptr : &it->second->keys;
  };
  if (!consumeInitiation(identity(), msg, find, c)) return;
  Peer& p = *table.find(c.remoteStatic)->second;
  int64_t now = clock.now();
  // An old or repeated timestamp is a replay; too many too fast is a flood.
  if (memcmp(c.timestamp, p.lastTimestamp, 12) <= 0) return;
  if (p.lastInitiationConsumed >= 0 && now - p.lastInitiationConsumed < kHandshakeInitiationRate)
    return;
  memcpy(p.lastTimestamp, c.timestamp, 12);
  p.lastInitiationConsumed = now;
  uint32_t idx = 0;
  {
    MutexLock lk(mu);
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
  MutexLock lk(mu);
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

bool Core::State::awaiting(const Peer& p, uint32_t receiver, std::unordered_map<uint32_t, IndexEntry>::iterator it) {
  return it != index.end() && !it->second.keypair && it->second.peer == &p &&
         p.hs.state == Handshake::State::InitiationCreated && p.hs.localIndex == receiver;
}

void Core::State::onResponse(const uint8_t* buf, const IPPort& from, bool busy, Outbox& out) {
  MsgResponse msg;
  memcpy(&msg, buf, sizeof msg);
  uint32_t receiver = getLe32(msg.receiver);
  Peer* peer = nullptr;
  Handshake hs;
  {
    MutexLock lk(mu);
    auto it = index.find(receiver);
    if (it == index.end() || it->second.keypair) return;
    peer = it->second.peer;
    if (!awaiting(*peer, receiver, it)) return;
    hs = peer->hs;
  }
  Peer& p = *peer;  // peers are removed only with hsMu held, as it is here
  if (!admit(buf, sizeof msg, getLe32(msg.sender), from, busy, out)) return;
  if (!consumeResponse(identity(), p.keys, msg, hs)) return;
  int64_t now = clock.now();
  auto kp = std::make_shared<Keypair>();
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;
  setKeys(*kp, hs, true);
  kp->created = now;
  kp->initiator = true;
  kp->peer = &p;

  MutexLock lk(mu);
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

void Core::State::onCookieReply(const uint8_t* buf) {
  MsgCookieReply msg;
  memcpy(&msg, buf, sizeof msg);
  MutexLock lk(mu);
  auto it = index.find(getLe32(msg.receiver));
  if (it == index.end()) return;
  it->second.peer->cookies.consumeReply(msg, clock.now());
}

void Core::handshake(std::span<const uint8_t> msg, const IPPort& from, Outbox& out, bool busy) {
  State& s = *s_;
  if (!isHandshakeMessage(msg.data(), msg.size())) return;
  MutexLock hk(s.hsMu);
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

uint64_t Core::handshakeWork() {
  MutexLock lk(s_->hsMu);
  return s_->handshakeWork;
}

uint64_t Core::handshakeMacs() {
  MutexLock lk(s_->hsMu);
  return s_->checker.macs();
}

}  // namespace tavrin::wg
