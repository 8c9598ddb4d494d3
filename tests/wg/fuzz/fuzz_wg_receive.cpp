// libFuzzer target: hostile datagrams into a protocol core that has a live session.
// Input: a sequence of records [len: 2 bytes][flags: 1 byte][len bytes]. Flag bit 0 gives
// handshake messages a valid mac1 (so the fuzzer reaches the Diffie-Hellman and AEAD
// code); bit 1 points data packets at the live session; bit 2 advances the clock a minute.
#include <cstring>

#include "wg/clock.h"
#include "wg/cookie.h"
#include "wg/core.h"
#include "wg/uapi.h"

namespace {

using namespace tavrin;
using namespace tavrin::wg;

class FakeClock final : public Clock {
 public:
  int64_t now() override { return mono; }
  int64_t wallNow() override { return wall; }
  int64_t mono = 1000 * kSecond, wall = 1'700'000'000 * kSecond;
};

class Sink final : public Outbox {
 public:
  void send(const IPPort&, std::span<const uint8_t> d) override { last.assign(d.begin(), d.end()); }
  std::vector<uint8_t> last;
};

Key keyOf(uint8_t seed) {
  Key k;
  for (auto& b : k) b = seed;
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

struct World {
  FakeClock clock;
  Core a{clock}, b{clock};
  Key privA = keyOf(1), privB = keyOf(2), pubA, pubB;
  uint32_t sessionIndex = 0;  // B's receiver index for A's data
  CookieGenerator toB;
  IPPort epA = *parseIPPort("192.0.2.1:1"), epB = *parseIPPort("192.0.2.2:2");

  World() {
    pubA = x25519Public(privA).value();
    pubB = x25519Public(privB).value();
    toB.init(pubB);
    configure(a, privA, pubB, epB, "10.0.0.2/32");
    configure(b, privB, pubA, epA, "10.0.0.1/32");
    Sink s;
    a.setUp(true, s);
    b.setUp(true, s);
    // A sends a packet: initiation to B, response back, then the packet itself.
    std::vector<uint8_t> buf(200, 0);
    uint8_t* ip = buf.data() + kDataHeaderLen;
    ip[0] = 0x45;
    ip[3] = 20;
    ip[16] = 10, ip[19] = 2;
    TxPacket t{buf.data(), 20, buf.size(), {}, false};
    a.seal({&t, 1}, s);
    auto init = s.last;
    RxPacket r{init.data(), init.size(), epA, false};
    b.open({&r, 1}, s);
    auto resp = s.last;
    RxPacket r2{resp.data(), resp.size(), epB, false};
    a.open({&r2, 1}, s);
    sessionIndex = getLe32(s.last.data() + 4);
  }

  void configure(Core& c, const Key& priv, const Key& peer, const IPPort& ep, const char* ip) {
    ConfigChange ch;
    ch.privateKey = priv;
    PeerChange& p = ch.peers.emplace_back();
    p.publicKey = peer;
    p.endpoint = ep;
    p.allowedIps.push_back(*parseAllowedIP(ip));
    Sink s;
    c.apply(ch, s);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  Sink sink;
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<RxPacket> batch;
  while (size >= 3) {
    size_t len = std::min<size_t>(size_t(data[0]) | size_t(data[1]) << 8, size - 3);
    uint8_t flags = data[2];
    std::vector<uint8_t> d(data + 3, data + 3 + len);
    data += 3 + len;
    size -= 3 + len;
    if (flags & 4) w->clock.mono += 60 * kSecond, w->clock.wall += 60 * kSecond;
    if ((flags & 1) && (d.size() == sizeof(MsgInitiation) || d.size() == sizeof(MsgResponse)))
      w->toB.addMacs(d.data(), d.size(), w->clock.mono);
    if ((flags & 2) && d.size() >= kDataMinLen) {
      putLe32(d.data(), kData);
      putLe32(d.data() + 4, w->sessionIndex);
    }
    bufs.push_back(std::move(d));
  }
  for (auto& d : bufs) batch.push_back({d.data(), d.size(), w->epA, false});
  w->b.open(batch, sink);
  w->b.tick(sink);
  return 0;
}
