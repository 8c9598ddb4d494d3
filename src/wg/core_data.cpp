// Data messages: packets sealed for their peer, staged while a session is being made, and
// opened, checked against the replay window and the sender's allowed IPs.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "wg/batch_workers.h"
#include "wg/core_state.h"
#include "wg/route_memo.h"

namespace tavrin::wg {

// Cipher work on a batch runs without the data lock. Seal picks the peer, session and nonce for
// each packet under the lock, then encrypts in place, perhaps on several workers. Open looks up
// sessions under the lock, decrypts outside it, then takes it again to check replay, update the
// peer and filter by source address. Between the phases a per-thread vector holds one slot per
// packet, and a null keypair there means the packet is skipped. Staged packets take a slower path
// that seals one at a time with the lock held.
void Core::State::sendOwn(Peer& p, Outbox& out, std::span<const uint8_t> data) {
  out.send(p.endpoint, data);
  p.txBytes += data.size();
}

bool Core::State::usable(const KeypairPtr& kp, int64_t now) const {
  return kp && kp->sendNonce < kRejectAfterMessages && now - kp->created < kRejectAfterTime;
}

size_t Core::State::paddedLen(size_t len) const {
  // Rounds up, then caps at the MTU but never below the packet itself. If the multiple is 16 and
  // the MTU 1420, 100 gives 112, 1415 gives 1420 instead of 1424, and an oversized 1430 stays
  // 1430. Zero stays zero, so a keepalive has no payload.
  size_t padded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (mtu > 0 && padded > mtu) padded = std::max(len, mtu);
  return padded;
}

KeypairPtr Core::State::reserve(Peer& p, size_t plainLen, size_t wireLen, uint64_t& nonce, int64_t now,
                                Outbox& out) {
  if (!usable(p.current, now) || !p.endpoint.valid()) return nullptr;
  KeypairPtr kp = p.current;
  // The nonce is spent here, under the lock, even if sealing fails later, so no two packets on a
  // key share one.
  nonce = kp->sendNonce++;
  p.txBytes += wireLen;
  if (plainLen > 0) p.timers.dataSent(now);
  p.timers.anyAuthenticatedPacketSent();
  p.timers.anyAuthenticatedPacketTraversal(now);
  // The session stays in use while its replacement is negotiated. Only its initiator renews by
  // age, so both ends don't start at once. Packets past the threshold ask again each time, and
  // initiateHandshake ignores requests closer together than kRekeyTimeout.
  if (nonce >= kRekeyAfterMessages || (kp->initiator && now - kp->created >= kRekeyAfterTime))
    initiateHandshake(p, false, out);
  return kp;
}

void Core::State::stage(Peer& p, const uint8_t* pkt, size_t len) {
  if (p.staged.size() >= opt.stagedLimit) p.staged.pop_front();
  p.staged.emplace_back(pkt, pkt + len);
}

void Core::State::sendStaged(Peer& p, Outbox& out) {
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
      // The packets stay queued. Completing the handshake calls sendStaged again, from onResponse
      // or received.
      initiateHandshake(p, false, out);
      return;
    }
    buf.assign(wire, 0);
    if (!pkt.empty()) memcpy(buf.data() + kDataHeaderLen, pkt.data(), pkt.size());
    p.txBytes -= wire;  // sendOwn counts it
    // A packet that fails to seal is dropped rather than retried, and its bytes stay uncounted.
    if (sealData(*kp, nonce, buf.data(), plen)) sendOwn(p, out, buf);
    p.staged.pop_front();
  }
}

void Core::State::sendKeepalive(Peer& p, Outbox& out) {
  // An empty packet becomes the keepalive. If anything is already waiting, sending that serves as
  // well, and repeated calls without a session don't pile up empty packets.
  if (p.staged.empty()) p.staged.emplace_back();
  sendStaged(p, out);
}

uint8_t* Core::State::dataHeader(const Keypair& kp, uint64_t nonce, uint8_t* buf) {
  putLe32(buf, kData);
  putLe32(buf + 4, kp.remoteIndex);
  putLe64(buf + 8, nonce);
  return buf + kDataHeaderLen;
}

bool Core::State::sealData(const Keypair& kp, uint64_t nonce, uint8_t* buf, size_t paddedLen) {
  uint8_t* payload = dataHeader(kp, nonce, buf);
  if (kp.sendKey.seal(nonce, payload, paddedLen, payload)) return true;
  sealFailures.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void Core::State::received(Peer& p, const KeypairPtr& kp, const IPPort& from, size_t wireLen,
                           bool hasPayload, int64_t now, Outbox& out) {
  // The first packet on a session we answered proves the initiator has its keys, so it becomes
  // current and staged packets may go. The old current is kept as previous for packets still in
  // flight. kp must not be a reference to p.next itself, which is emptied here.
  if (p.next == kp) {
    dropKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    p.next.reset();
    p.lastHandshakeWall = clock.wallNow();
    p.timers.handshakeComplete();
    sendStaged(p, out);
  }
  // The peer's address follows its latest packet, which is why callers must authenticate and
  // replay-check first.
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

namespace {

// The cipher work of a batch, over the device's workers when it has them.
void spread(BatchWorkers* workers, size_t n, const std::function<void(size_t, size_t)>& work) {
  if (workers) {
    workers->forEach(n, work);
  } else if (n > 0) {
    work(0, n);
  }
}

}  // namespace

void Core::seal(std::span<TxPacket> packets, Outbox& out) {
  State& s = *s_;
  struct Job {
    KeypairPtr kp;
    uint64_t nonce;
    size_t padded;
  };
  thread_local std::vector<Job> jobs;
  // Clearing before the resize gives every slot a null keypair, whatever the last batch left.
  jobs.clear();
  jobs.resize(packets.size());
  {
    State::PacketLock lk(s);
    int64_t now = s.clock.now();
    RouteMemo routes(s.allowed);
    for (size_t i = 0; i < packets.size(); i++) {
      TxPacket& t = packets[i];
      t.send = false;
      const uint8_t* pkt = t.buf + kDataHeaderLen;
      Peer* p = nullptr;
      // The length is tested before the header is read. Offsets 16 and 24 are the IPv4 and IPv6
      // destination addresses.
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
      // Copied now because the endpoint may change once the lock is released.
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
      // Padding is encrypted and sent, so stale buffer bytes must not remain in it. This needs the
      // plaintext length, before t.len becomes the wire length below.
      memset(t.buf + kDataHeaderLen + t.len, 0, j.padded - t.len);
      // The next packet on the same session is sealed with this one: the key stream of two
      // full-size packets is cheaper made together.
      size_t k = i + 1;
      // A pair stays within its slice, since slot `end` may belong to another thread. Five packets
      // of one session in a slice go as 0 with 1, 2 with 3, and 4 alone.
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
    // Done before the data lock is taken, because handshake() takes hsMu first and then mu itself.
    // A session completed here can already serve data later in the same batch.
    if (isHandshakeMessage(r.buf, r.len)) handshake({r.buf, r.len}, r.from, out, false);
  }
  {
    State::PacketLock lk(s);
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
        // The shared pointer keeps the keys alive through decryption even if the session is
        // dropped meanwhile.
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
        // Each result clears only its own slot, so a forged packet doesn't take its partner down.
        if (!ok[0]) batch[i].reset();
        if (!ok[1]) batch[k].reset();
        i = k;
        continue;
      }
      if (!batch[i]->recvKey.open(getLe64(r.buf + 8), a, r.len - kDataHeaderLen, a)) batch[i].reset();
    }
  });
  State::PacketLock lk(s);
  int64_t now = s.clock.now();
  RouteMemo routes(s.allowed);
  for (size_t i = 0; i < packets.size(); i++) {
    KeypairPtr kp = std::move(kps[i]);
    if (!kp) continue;
    RxPacket& r = packets[i];
    // The session may have been dropped (peer removed, keys zeroed) while we decrypted.
    auto it = s.index.find(kp->localIndex);
    if (it == s.index.end() || it->second.keypair != kp) continue;
    // Only authenticated counters may move the window, or forgeries could push it past genuine
    // packets. Duplicates within one batch both decrypt, and the second is refused here.
    if (!kp->replay.accept(getLe64(r.buf + 8), kRejectAfterMessages)) continue;
    Peer& p = *kp->peer;
    size_t plain = r.len - kDataMinLen;
    const uint8_t* pkt = r.buf + kDataHeaderLen;
    // Comes before the address check: an authenticated packet counts for timers, roaming and key
    // confirmation even if its contents are then refused.
    s.received(p, kp, r.from, r.len, plain > 0, now, out);
    if (plain == 0) continue;  // keepalive
    size_t ipLen = 0;
    Peer* owner = nullptr;
    if (plain >= 20 && (pkt[0] >> 4) == 4) {
      ipLen = size_t(pkt[2]) << 8 | pkt[3];
      owner = routes.lookup(4, pkt + 12);
    } else if (plain >= 40 && (pkt[0] >> 4) == 6) {
      // The IPv6 length field excludes the 40-byte header, while the IPv4 one covers the whole
      // packet.
      ipLen = (size_t(pkt[4]) << 8 | pkt[5]) + 40;
      owner = routes.lookup(6, pkt + 8);
    }
    // Only well-formed packets from addresses this peer may use get through.
    if (owner != &p || ipLen < 20 || ipLen > plain) continue;
    // Trims the padding: 100 bytes padded to 112 are delivered as 100, still starting
    // kDataHeaderLen into the buffer.
    r.len = ipLen;
    r.deliver = true;
  }
}

uint64_t Core::sealFailures() { return s_->sealFailures.load(std::memory_order_relaxed); }

}  // namespace tavrin::wg
