// Two protocol cores talking through an in-memory wire, with a fake clock: handshakes,
// data, tampering, replay, cookies and every timer, without a socket in sight.
#include "wg/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

#include "support.h"
#include "wg/batch_workers.h"
#include "wg/cookie.h"
#include "wg/noise.h"
#include "wg/uapi.h"

namespace tavrin::wg {
namespace {

using namespace testing;

struct Datagram {
  IPPort from, to;
  std::vector<uint8_t> data;
};

uint32_t typeOf(const Datagram& d) { return d.data.size() >= 4 ? getLe32(d.data.data()) : 0; }

class CollectOutbox final : public Outbox {
 public:
  CollectOutbox(IPPort self, std::deque<Datagram>& wire) : self_(self), wire_(wire) {}
  void send(const IPPort& to, std::span<const uint8_t> d) override {
    wire_.push_back({self_, to, {d.begin(), d.end()}});
  }

 private:
  IPPort self_;
  std::deque<Datagram>& wire_;
};

struct Node {
  Key priv = makePrivate();
  Key pub = publicOf(priv);
  IPPort addr;
  std::string ip;
  std::unique_ptr<Core> core;
  std::vector<std::vector<uint8_t>> delivered;
};

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    a.addr = ep("192.0.2.1:51820");
    a.ip = "10.0.0.1";
    b.addr = ep("192.0.2.2:51820");
    b.ip = "10.0.0.2";
    a.core = std::make_unique<Core>(clock, options);
    b.core = std::make_unique<Core>(clock, optionsB);
    configure(a, b);
    configure(b, a);
    CollectOutbox oa(a.addr, wire), ob(b.addr, wire);
    a.core->setUp(true, oa);
    b.core->setUp(true, ob);
  }

  void configure(Node& self, Node& other, const std::string& extra = "") {
    set(self, "private_key=" + keyToHex(self.priv) + "\npublic_key=" + keyToHex(other.pub) +
                  "\nendpoint=" + other.addr.str() + "\nallowed_ip=" + other.ip + "/32\n" +
                  extra);
  }

  void set(Node& n, const std::string& text) {
    ConfigChange c;
    UapiError err;
    ASSERT_TRUE(parseSet(text, c, err)) << err.message;
    CollectOutbox out(n.addr, wire);
    n.core->apply(c, out);
  }

  // Seals one packet from `from` to the other node's tunnel address; datagrams go on the wire.
  void sendPacket(Node& from, Node& to, size_t payload = 100) {
    auto pkt = ipv4Packet(from.ip, to.ip, payload);
    std::vector<uint8_t> buf(pkt.size() + kDataOverhead);
    memcpy(buf.data() + kDataHeaderLen, pkt.data(), pkt.size());
    TxPacket t{buf.data(), pkt.size(), buf.size(), {}, false};
    CollectOutbox out(from.addr, wire);
    from.core->seal({&t, 1}, out);
    if (t.send) wire.push_back({from.addr, t.to, {buf.begin(), buf.begin() + long(t.len)}});
  }

  Node& nodeAt(const IPPort& e) { return e == a.addr ? a : b; }

  // Hands one datagram to its destination; what that produces goes on the wire.
  void deliver(Datagram d) {
    Node& n = nodeAt(d.to);
    RxPacket r{d.data.data(), d.data.size(), d.from, false};
    CollectOutbox out(n.addr, wire);
    n.core->open({&r, 1}, out);
    if (r.deliver)
      n.delivered.emplace_back(d.data.begin() + kDataHeaderLen,
                               d.data.begin() + kDataHeaderLen + long(r.len));
  }

  // Delivers one copy of d for each of its bytes, with that byte's bits in mask flipped.
  void deliverEachTampered(const Datagram& d, uint8_t mask) {
    for (size_t i = 0; i < d.data.size(); i++) {
      Datagram bad = d;
      bad.data[i] ^= mask;
      deliver(bad);
    }
  }

  // Runs the wire until it is empty; `filter` may drop or alter datagrams in flight.
  void flush(std::function<bool(Datagram&)> filter = nullptr) {
    for (int guard = 0; !wire.empty() && guard < 1000; guard++) {
      Datagram d = std::move(wire.front());
      wire.pop_front();
      if (filter && !filter(d)) continue;
      deliver(std::move(d));
    }
  }

  void tick(int64_t ns) {
    clock.advance(ns);
    CollectOutbox oa(a.addr, wire), ob(b.addr, wire);
    a.core->tick(oa);
    b.core->tick(ob);
  }

  // Advances in steps so every timer fires at (about) its time.
  void run(int64_t ns, std::function<bool(Datagram&)> filter = nullptr) {
    for (int64_t t = 0; t < ns; t += 100 * kMillisecond) {
      tick(100 * kMillisecond);
      flush(filter);
    }
  }

  void handshake() {
    sendPacket(a, b);
    flush();
    ASSERT_EQ(b.delivered.size(), 1u);
    b.delivered.clear();
  }

  PeerStatus peerOf(Node& n) { return n.core->status().peers.at(0); }

  FakeClock clock;
  CoreOptions options, optionsB;
  Node a, b;
  std::deque<Datagram> wire;
};

// Both cores share their batches' cipher work with helper threads: a batch sealed in one call
// leaves with its counters in batch order, and opened in one call it arrives whole and in order.
class SharedOut : public Pair {
 protected:
  void SetUp() override {
    options.workers = &workersA;
    optionsB.workers = &workersB;
    Pair::SetUp();
  }
  BatchWorkers workersA{2}, workersB{2};
};

TEST_F(SharedOut, BatchesKeepTheirOrder) {
  handshake();
  constexpr size_t kBatch = 64;
  for (int round = 0; round < 50; round++) {
    std::vector<std::vector<uint8_t>> bufs(kBatch), sent(kBatch);
    std::vector<TxPacket> tx(kBatch);
    for (size_t i = 0; i < kBatch; i++) {
      sent[i] = ipv4Packet(a.ip, b.ip, 1300 + i, uint8_t(i));
      bufs[i].resize(sent[i].size() + kDataOverhead + 16);
      memcpy(bufs[i].data() + kDataHeaderLen, sent[i].data(), sent[i].size());
      tx[i] = {bufs[i].data(), sent[i].size(), bufs[i].size(), {}, false};
    }
    CollectOutbox oa(a.addr, wire);
    a.core->seal(tx, oa);
    std::vector<RxPacket> rx(kBatch);
    for (size_t i = 0; i < kBatch; i++) {
      ASSERT_TRUE(tx[i].send) << "round " << round << ", packet " << i;
      if (i > 0) {
        ASSERT_EQ(getLe64(tx[i].buf + 8), getLe64(tx[i - 1].buf + 8) + 1) << "counters out of order";
      }
      rx[i] = {tx[i].buf, tx[i].len, a.addr, false};
    }
    CollectOutbox ob(b.addr, wire);
    b.core->open(rx, ob);
    for (size_t i = 0; i < kBatch; i++) {
      ASSERT_TRUE(rx[i].deliver) << "round " << round << ", packet " << i;
      ASSERT_EQ(std::vector<uint8_t>(rx[i].buf + kDataHeaderLen, rx[i].buf + kDataHeaderLen + rx[i].len), sent[i])
          << "round " << round << ", packet " << i;
    }
  }
}

TEST_F(Pair, HandshakeThenDataBothWays) {
  sendPacket(a, b, 300);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(typeOf(wire.front()), kInitiation);  // the packet waits for the session
  flush();
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], ipv4Packet(a.ip, b.ip, 300));

  sendPacket(b, a, 0);
  sendPacket(b, a, 1);
  flush();
  ASSERT_EQ(a.delivered.size(), 2u);
  EXPECT_EQ(a.delivered[1], ipv4Packet(b.ip, a.ip, 1));

  for (Node* n : {&a, &b}) {
    PeerStatus p = peerOf(*n);
    EXPECT_EQ(p.lastHandshakeWall, clock.wall);
    EXPECT_GT(p.rxBytes, 0u);
    EXPECT_GT(p.txBytes, 0u);
  }
  EXPECT_EQ(peerOf(a).txBytes, peerOf(b).rxBytes);
  EXPECT_EQ(peerOf(b).txBytes, peerOf(a).rxBytes);
}

TEST_F(Pair, DataIsPaddedToSixteenBytes) {
  handshake();
  for (size_t payload : {0, 1, 11, 12, 13, 1400}) {
    sendPacket(a, b, payload);
    ASSERT_EQ(wire.size(), 1u);
    size_t inner = wire.front().data.size() - kDataMinLen;
    EXPECT_EQ(inner % 16, 0u) << payload;
    EXPECT_GE(inner, 20 + payload);
    EXPECT_LT(inner, 20 + payload + 16);
    flush();
    ASSERT_EQ(b.delivered.back().size(), 20 + payload);  // padding trimmed by IP length
  }
}

// Every single-bit change to any message is caught, and leaves no trace: the untouched
// message still works afterwards. (mac2 is only looked at under load, so it is exempt.)
TEST_F(Pair, TamperingWithAnyByteIsRejected) {
  sendPacket(a, b);
  ASSERT_EQ(wire.size(), 1u);
  Datagram init = wire.front();
  wire.clear();
  for (size_t i = 0; i < offsetof(MsgInitiation, mac2); i++) {
    Datagram bad = init;
    bad.data[i] ^= 0x04;
    deliver(bad);
    ASSERT_TRUE(wire.empty()) << "initiation byte " << i;
  }
  deliver(init);
  ASSERT_EQ(wire.size(), 1u);
  Datagram resp = wire.front();
  wire.clear();
  ASSERT_EQ(typeOf(resp), kResponse);
  for (size_t i = 0; i < offsetof(MsgResponse, mac2); i++) {
    Datagram bad = resp;
    bad.data[i] ^= 0x04;
    deliver(bad);
    ASSERT_TRUE(wire.empty()) << "response byte " << i;
    ASSERT_EQ(peerOf(a).lastHandshakeWall, 0);
  }
  deliver(resp);  // completes: A sends the waiting packet
  ASSERT_EQ(wire.size(), 1u);
  Datagram data = wire.front();
  wire.clear();
  deliverEachTampered(data, 0x04);
  EXPECT_TRUE(b.delivered.empty());
  deliver(data);
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(Pair, ReplayedMessagesAreIgnored) {
  sendPacket(a, b);
  Datagram init = wire.front();
  flush();
  ASSERT_EQ(b.delivered.size(), 1u);

  sendPacket(a, b);
  Datagram data = wire.front();
  flush();
  deliver(data);
  EXPECT_EQ(b.delivered.size(), 2u);  // the copy is dropped

  uint64_t rx = peerOf(b).rxBytes;
  clock.advance(kSecond);
  deliver(init);  // same timestamp: a replay, however late
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(peerOf(b).rxBytes, rx);
}

TEST_F(Pair, ReorderedDataWithinTheWindowIsDelivered) {
  handshake();
  for (int i = 0; i < 50; i++) sendPacket(a, b);
  std::vector<Datagram> batch(wire.begin(), wire.end());
  wire.clear();
  for (int i = int(batch.size()) - 1; i >= 0; i--) deliver(batch[size_t(i)]);
  EXPECT_EQ(b.delivered.size(), 50u);
}

TEST_F(Pair, SourceOutsideAllowedIpsIsDropped) {
  handshake();
  auto pkt = ipv4Packet("10.9.9.9", a.ip, 10);  // B claims an address it does not own
  std::vector<uint8_t> buf(pkt.size() + kDataOverhead);
  memcpy(buf.data() + kDataHeaderLen, pkt.data(), pkt.size());
  TxPacket t{buf.data(), pkt.size(), buf.size(), {}, false};
  CollectOutbox out(b.addr, wire);
  // Route it as if it were for A.
  memcpy(buf.data() + kDataHeaderLen + 16, ipv4Packet(b.ip, a.ip, 0).data() + 16, 4);
  b.core->seal({&t, 1}, out);
  ASSERT_TRUE(t.send);
  wire.push_back({b.addr, t.to, {buf.begin(), buf.begin() + long(t.len)}});
  flush();
  EXPECT_TRUE(a.delivered.empty());
}

// A batch may hold packets for several addresses and from several: each is routed, and
// checked on arrival, by its own address, not by the packet before it.
TEST_F(Pair, EachPacketOfABatchIsRoutedByItsOwnAddress) {
  handshake();
  struct Case {
    std::string src, dst;
    bool sent, delivered;
  };
  const std::vector<Case> cases = {
      {b.ip, a.ip, true, true},         {b.ip, "10.9.9.8", false, false},
      {"10.9.9.9", a.ip, true, false},  {b.ip, a.ip, true, true},
      {"10.9.9.9", a.ip, true, false},  {b.ip, "10.9.9.8", false, false},
  };
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<TxPacket> tx;
  for (const Case& c : cases) {
    auto pkt = ipv4Packet(c.src, c.dst, 50);
    bufs.emplace_back(pkt.size() + kDataOverhead);
    memcpy(bufs.back().data() + kDataHeaderLen, pkt.data(), pkt.size());
    tx.push_back(TxPacket{nullptr, pkt.size(), bufs.back().size(), {}, false});
  }
  for (size_t i = 0; i < tx.size(); i++) tx[i].buf = bufs[i].data();
  CollectOutbox outB(b.addr, wire);
  b.core->seal(tx, outB);
  std::vector<RxPacket> rx;
  std::vector<size_t> which;
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(tx[i].send, cases[i].sent) << i;
    if (!tx[i].send) continue;
    rx.push_back(RxPacket{bufs[i].data(), tx[i].len, b.addr, false});
    which.push_back(i);
  }
  CollectOutbox outA(a.addr, wire);
  a.core->open(rx, outA);
  for (size_t j = 0; j < rx.size(); j++) EXPECT_EQ(rx[j].deliver, cases[which[j]].delivered) << which[j];
}

TEST_F(Pair, EndpointRoamsWithAuthenticatedPackets) {
  handshake();
  IPPort moved = ep("[2001:db8::2]:4000");
  sendPacket(b, a);
  for (auto& d : wire) d.from = moved;
  flush();
  EXPECT_EQ(peerOf(a).endpoint, moved);
  sendPacket(a, b);
  EXPECT_EQ(wire.front().to, moved);
  wire.clear();

  // An unauthenticated packet from elsewhere moves nothing.
  Datagram junk{ep("198.51.100.1:1"), a.addr, std::vector<uint8_t>(64, 4)};
  deliver(junk);
  EXPECT_EQ(peerOf(a).endpoint, moved);
}

TEST_F(Pair, PeerRemovedAndReAdded) {
  handshake();
  set(a, "public_key=" + keyToHex(b.pub) + "\nremove=true\n");
  sendPacket(b, a);
  flush();
  EXPECT_TRUE(a.delivered.empty());
  clock.advance(kSecond);  // a fresh initiation needs a newer timestamp
  configure(a, b);
  sendPacket(a, b);
  flush();
  EXPECT_EQ(b.delivered.size(), 1u);
  sendPacket(b, a);
  flush();
  EXPECT_EQ(a.delivered.size(), 1u);
}

TEST_F(Pair, WrongKeyNeverCompletes) {
  Key stranger = makePrivate();
  set(a, "private_key=" + keyToHex(stranger) + "\n");  // B does not know this key
  sendPacket(a, b);
  run(30 * kSecond);
  EXPECT_TRUE(b.delivered.empty());
  EXPECT_EQ(peerOf(a).lastHandshakeWall, 0);
  EXPECT_EQ(peerOf(b).rxBytes, 0u);
}

TEST_F(Pair, RetransmitsForNinetySecondsThenGivesUp) {
  int initiations = 0;
  auto blackhole = [&](Datagram& d) {
    if (typeOf(d) == kInitiation) initiations++;
    return false;
  };
  sendPacket(a, b);
  flush(blackhole);
  run(120 * kSecond, blackhole);
  // One first try and 18 retries, 5 s plus jitter apart: they end inside the 90 s.
  EXPECT_EQ(initiations, 1 + kMaxTimerHandshakes + 1);
  run(60 * kSecond, blackhole);
  EXPECT_EQ(initiations, 1 + kMaxTimerHandshakes + 1);
  // New traffic starts over.
  sendPacket(a, b);
  flush();
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(Pair, KeepaliveAfterTenSecondsOfReceivingOnly) {
  handshake();
  sendPacket(a, b);
  std::vector<size_t> fromB;
  auto watch = [&](Datagram& d) {
    if (d.from == b.addr) fromB.push_back(d.data.size());
    return true;
  };
  flush(watch);
  run(9 * kSecond, watch);
  EXPECT_TRUE(fromB.empty());
  run(2 * kSecond, watch);
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_EQ(fromB[0], kDataMinLen);  // an empty data packet
}

TEST_F(Pair, NewHandshakeWhenTheOtherSideGoesQuiet) {
  handshake();
  int initiations = 0;
  auto dropB = [&](Datagram& d) {
    if (typeOf(d) == kInitiation) initiations++;
    return d.from == a.addr && typeOf(d) == kData;  // A hears nothing back
  };
  sendPacket(a, b);
  flush(dropB);
  run(14 * kSecond, dropB);
  EXPECT_EQ(initiations, 0);
  run(2 * kSecond, dropB);  // keepalive 10 s + rekey timeout 5 s (+ jitter)
  EXPECT_EQ(initiations, 1);
}

TEST_F(Pair, PersistentKeepaliveKeepsTheLinkWarm) {
  set(a, "public_key=" + keyToHex(b.pub) + "\npersistent_keepalive_interval=25\n");
  flush();  // turning it on sends a keepalive at once, which needs a handshake
  EXPECT_EQ(peerOf(a).lastHandshakeWall, clock.wall);
  int keepalives = 0;
  auto count = [&](Datagram& d) {
    if (d.from == a.addr && typeOf(d) == kData && d.data.size() == kDataMinLen) keepalives++;
    return true;
  };
  run(100 * kSecond, count);
  EXPECT_GE(keepalives, 4);
  EXPECT_LE(keepalives, 5);
}

TEST_F(Pair, RekeysAfterTwoMinutesAndKeepsOldSessionUsable) {
  handshake();
  run(119 * kSecond);
  int initiations = 0;
  auto count = [&](Datagram& d) {
    if (typeOf(d) == kInitiation) initiations++;
    return true;
  };
  sendPacket(a, b);
  flush(count);
  EXPECT_EQ(initiations, 0);
  clock.advance(2 * kSecond);
  sendPacket(a, b);  // sent on the old session, and triggers a new handshake
  flush(count);
  EXPECT_EQ(initiations, 1);
  EXPECT_EQ(b.delivered.size(), 2u);
  sendPacket(b, a);
  flush();
  EXPECT_EQ(a.delivered.size(), 1u);
}

TEST_F(Pair, SessionsExpireAfterThreeMinutesAndKeysAreZeroedAfterNine) {
  handshake();
  auto none = [](Datagram&) { return false; };
  run(181 * kSecond, none);
  // The session is too old to use: the packet waits for a new handshake.
  sendPacket(a, b);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(typeOf(wire.front()), kInitiation);
  wire.clear();
  run(540 * kSecond, none);
  // Nothing is left of the old session: data under its index is not even looked at.
  sendPacket(b, a);
  EXPECT_TRUE(wire.empty() || typeOf(wire.front()) == kInitiation);
  wire.clear();
  sendPacket(a, b);
  flush();
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(Pair, QueuedPacketsAreSentInOrderOnceTheHandshakeCompletes) {
  for (size_t i = 1; i <= 5; i++) sendPacket(a, b, i);
  flush();
  ASSERT_EQ(b.delivered.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(b.delivered[i].size(), 20 + i + 1);
}

// A packet whose sealing fails is dropped and counted, and no byte of its plaintext leaves or
// stays in its buffer: one waiting for the handshake, one sealed alone, two of a session
// sealed together.
TEST_F(Pair, AFailedSealSendsNothingAndIsCounted) {
  const std::vector<uint8_t> waiting = ipv4Packet(a.ip, b.ip, 1300);
  auto carriesNoPlaintext = [&](Datagram& d) {
    EXPECT_EQ(std::search(d.data.begin(), d.data.end(), waiting.begin() + 20, waiting.end()), d.data.end());
    return true;
  };
  sendPacket(a, b, 1300);  // sealed once the response arrives
  {
    DataAead::FailureForTests failing;
    flush(carriesNoPlaintext);
    EXPECT_EQ(a.core->sealFailures(), 1u);
    EXPECT_TRUE(b.delivered.empty());
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<TxPacket> tx;
    for (size_t payload : {1300, 1300, 100}) {  // the first two sealed together
      auto pkt = ipv4Packet(a.ip, b.ip, payload);
      bufs.emplace_back(pkt.size() + kDataOverhead + 16);
      memcpy(bufs.back().data() + kDataHeaderLen, pkt.data(), pkt.size());
      tx.push_back({bufs.back().data(), pkt.size(), bufs.back().size(), {}, false});
    }
    CollectOutbox out(a.addr, wire);
    a.core->seal(tx, out);
    for (size_t i = 0; i < tx.size(); i++) {
      EXPECT_FALSE(tx[i].send) << i;
      EXPECT_TRUE(std::all_of(bufs[i].begin() + kDataHeaderLen, bufs[i].end(), [](uint8_t c) { return c == 0; }))
          << "packet " << i << " keeps plaintext";
    }
    EXPECT_EQ(a.core->sealFailures(), 4u);
    flush(carriesNoPlaintext);
  }
  sendPacket(a, b);
  flush();
  EXPECT_EQ(b.delivered.size(), 1u);
}

class UnderLoad : public Pair {
 protected:
  void SetUp() override {
    optionsB.underLoadRate = 0;  // B demands cookies from the first message on
    Pair::SetUp();
  }
};

TEST_F(UnderLoad, CookieRoundTripThenHandshake) {
  std::vector<uint32_t> types;
  auto watch = [&](Datagram& d) {
    types.push_back(typeOf(d));
    return true;
  };
  sendPacket(a, b);
  flush(watch);
  ASSERT_EQ(types, (std::vector<uint32_t>{kInitiation, kCookieReply}));
  EXPECT_TRUE(b.delivered.empty());
  run(6 * kSecond, watch);  // the retransmission carries mac2
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(UnderLoad, TamperedCookieReplyIsIgnored) {
  sendPacket(a, b);
  Datagram init = wire.front();
  wire.clear();
  deliver(init);
  ASSERT_EQ(wire.size(), 1u);
  Datagram reply = wire.front();
  wire.clear();
  deliverEachTampered(reply, 0x10);
  // A took no cookie, so its retry is answered with another cookie reply.
  std::vector<uint32_t> types;
  run(6 * kSecond, [&](Datagram& d) {
    types.push_back(typeOf(d));
    return typeOf(d) != kCookieReply;
  });
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[1], kCookieReply);
  EXPECT_TRUE(b.delivered.empty());
}

// A flood of initiations with a valid mac1 (anyone who knows B's public key can make them)
// costs B one MAC each, not a Diffie-Hellman: beyond the load threshold it wants cookies.
TEST_F(Pair, InitiationFloodSwitchesToCookies) {
  optionsB.underLoadRate = 50;
  b.core = std::make_unique<Core>(clock, optionsB);
  configure(b, a);
  CollectOutbox ob(b.addr, wire);
  b.core->setUp(true, ob);

  LocalIdentity attacker;
  ASSERT_FALSE(generatePrivateKey(attacker.priv.data()));
  attacker.pub = x25519Public(attacker.priv.b).value();
  attacker.set = true;
  PeerKeys target;
  target.remoteStatic = b.pub;
  target.staticStaticOk = dh(target.staticStatic.data(), attacker.priv.data(), b.pub.data());
  Handshake hs;
  MsgInitiation msg;
  uint8_t ts[12];
  tai64n(ts, clock.wall);
  ASSERT_TRUE(createInitiation(attacker, target, ts, 1, hs, msg));
  CookieGenerator gen;
  gen.init(b.pub);
  int cookieReplies = 0;
  for (uint32_t i = 0; i < 5000; i++) {
    putLe32(msg.sender, i);
    gen.addMacs(reinterpret_cast<uint8_t*>(&msg), sizeof msg, clock.mono);
    Datagram d{ep("198.51.100.9:999"), b.addr,
               {reinterpret_cast<uint8_t*>(&msg), reinterpret_cast<uint8_t*>(&msg) + sizeof msg}};
    deliver(d);
    for (auto& w : wire) cookieReplies += typeOf(w) == kCookieReply;
    wire.clear();
    clock.advance(kMillisecond / 10);
  }
  EXPECT_LE(b.core->handshakeWork(), 51u + 5u);
  EXPECT_GT(cookieReplies, 4900);

  // A real peer still gets through, by way of a cookie.
  sendPacket(a, b);
  flush();
  run(6 * kSecond);
  EXPECT_EQ(b.delivered.size(), 1u);
}

// The device's handshake queue is under load: an initiation without MAC2 gets a cookie reply
// and no Diffie-Hellman work, however quiet the core itself has been; with the cookie it
// goes through.
TEST_F(Pair, BusyHandshakeQueueAsksForCookiesFirst) {
  sendPacket(a, b);
  ASSERT_EQ(wire.size(), 1u);
  Datagram init = wire.front();
  wire.clear();
  CollectOutbox ob(b.addr, wire);
  b.core->handshake(init.data, init.from, ob, true);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(typeOf(wire.front()), kCookieReply);
  EXPECT_EQ(wire.front().to, a.addr);
  EXPECT_EQ(b.core->handshakeWork(), 0u);
  deliver(wire.front());  // A takes the cookie
  wire.clear();

  clock.advance(6 * kSecond);
  CollectOutbox oa(a.addr, wire);
  a.core->tick(oa);  // the retry carries MAC2
  ASSERT_EQ(wire.size(), 1u);
  ASSERT_EQ(typeOf(wire.front()), kInitiation);
  Datagram retry = wire.front();
  wire.clear();
  b.core->handshake(retry.data, retry.from, ob, true);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(typeOf(wire.front()), kResponse);
  EXPECT_EQ(b.core->handshakeWork(), 1u);
  flush();
  EXPECT_EQ(b.delivered.size(), 1u);
}

// Under load, a flood of initiations with a correct MAC1 from an address that has used up its
// cookie replies costs the handshake work one MAC a message (is there a valid MAC2?), not
// the MAC1, cookie and MAC2 of a message that might still earn a reply. A real peer at that
// address, holding a cookie, still gets through.
class RepliesLimited : public Pair {
 protected:
  void SetUp() override {
    optionsB.limitCookieReplies = true;  // as a device sets it
    Pair::SetUp();
  }
};

TEST_F(RepliesLimited, FloodFromAnAddressWithoutCookieRepliesLeftCostsOneMacEach) {
  sendPacket(a, b);
  ASSERT_EQ(wire.size(), 1u);
  Datagram init = wire.front();
  wire.clear();
  CollectOutbox ob(b.addr, wire);
  b.core->handshake(init.data, init.from, ob, true);
  ASSERT_EQ(wire.size(), 1u);
  deliver(wire.front());  // A takes the cookie
  wire.clear();
  clock.advance(6 * kSecond);
  CollectOutbox oa(a.addr, wire);
  a.core->tick(oa);  // the retry carries MAC2; it arrives after the flood
  ASSERT_EQ(wire.size(), 1u);
  Datagram retry = wire.front();
  wire.clear();

  CookieGenerator gen;
  gen.init(b.pub);
  MsgInitiation msg;
  const IPPort flooder = ep("192.0.2.1:999");  // A's address, another port
  constexpr uint64_t kFlood = 2000;
  uint64_t macsBefore = b.core->handshakeMacs();
  uint64_t replies = 0;
  for (uint64_t i = 0; i < kFlood; i++) {
    mustRandomBytes(&msg, sizeof msg);
    putLe32(msg.type, kInitiation);
    gen.addMacs(reinterpret_cast<uint8_t*>(&msg), sizeof msg, clock.mono);
    b.core->handshake({reinterpret_cast<const uint8_t*>(&msg), sizeof msg}, flooder, ob, true);
    for (auto& w : wire) replies += typeOf(w) == kCookieReply;
    wire.clear();
    clock.advance(kMillisecond / 100);
  }
  EXPECT_LE(replies, 10u);
  // A message that earns a reply costs a few MACs; every other one costs one.
  EXPECT_LE(b.core->handshakeMacs() - macsBefore, kFlood + 4 * replies);
  EXPECT_EQ(b.core->handshakeWork(), 0u);

  b.core->handshake(retry.data, retry.from, ob, true);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(typeOf(wire.front()), kResponse);
  EXPECT_EQ(b.core->handshakeWork(), 1u);
}

// Junk of every length and type goes nowhere and changes nothing.
TEST_F(Pair, JunkOfEveryLengthIsDropped) {
  handshake();
  PeerStatus before = peerOf(b);
  std::vector<uint8_t> junk(65536);
  for (size_t i = 0; i < junk.size(); i++) junk[i] = uint8_t(i * 7);
  for (uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 0x01000001u}) {
    putLe32(junk.data(), type);
    for (size_t len = 0; len <= junk.size(); len += (len < 300 ? 1 : 997)) {
      auto copy = std::vector<uint8_t>(junk.begin(), junk.begin() + long(len));
      deliver({a.addr, b.addr, copy});
    }
  }
  EXPECT_TRUE(wire.empty());
  EXPECT_TRUE(b.delivered.empty());
  PeerStatus after = peerOf(b);
  EXPECT_EQ(after.rxBytes, before.rxBytes);
  EXPECT_EQ(after.endpoint, before.endpoint);
}

}  // namespace
}  // namespace tavrin::wg
