// The user-space stack between two of its own interfaces joined by an in-process wire:
// connections, half-close, deadlines, cancellation, closing, and what the interfaces let in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <cstring>
#include <random>
#include <set>

#include "netstack/netstack.h"
#include "support.h"
#include "support/late_deadline_checks.h"

namespace tavrin::nstest {
namespace {

using namespace std::chrono_literals;

const IP kA = IP::v4(10, 9, 0, 1), kB = IP::v4(10, 9, 0, 2);

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

Result<std::string> readAll(Conn& c, size_t max = 1 << 30) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    auto n = c.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Two interfaces of the stack, a (10.9.0.1) and b (10.9.0.2), joined by a wire.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = netstack::createInterface(kA, 1280);
    auto b = netstack::createInterface(kB, 1280);
    ASSERT_TRUE(a.ok() && b.ok());
    netA = a->net;
    netB = b->net;
    wire = std::make_unique<Wire>(std::move(a->tun), std::move(b->tun),
                                  [this](int dir, std::span<const uint8_t> p) {
                                    if (blackhole) return false;
                                    if (int every = dropEvery; every > 0 && ++sentOn[dir] % every == 0) return false;
                                    TcpFields f;
                                    if (dir == 0 && dropNextDataFromA && parseTcp(p, f) && !f.payload.empty() &&
                                        dropNextDataFromA.exchange(false)) {
                                      return false;
                                    }
                                    if (silentFrom != 0 && dir == 1 && parseTcp(p, f) && f.sport == silentFrom) {
                                      silenced++;
                                      return false;  // a flood's sources never answer
                                    }
                                    std::lock_guard lk(seenMu);
                                    if (record) seen[dir].emplace_back(p.begin(), p.end());
                                    return true;
                                  });
  }
  void TearDown() override { wire.reset(); }

  // A listener on b:port that echoes each connection until its end, then closes.
  ListenerPtr echoOnB(uint16_t port) {
    auto ln = netB->listen("tcp", "10.9.0.2:" + std::to_string(port));
    EXPECT_TRUE(ln.ok()) << ln.error().message();
    if (!ln) return nullptr;
    ListenerPtr l = *ln;
    std::thread([l] {
      for (;;) {
        auto c = l->accept();
        if (!c) return;
        std::thread([conn = std::shared_ptr<Conn>(std::move(*c))] {
          char buf[65536];
          for (;;) {
            auto n = conn->read(buf, sizeof buf);
            if (!n || *n == 0) break;
            if (conn->write(buf, *n)) break;
          }
          (void)conn->close();
        }).detach();
      }
    }).detach();
    return l;
  }

  std::shared_ptr<netstack::Net> netA, netB;
  std::unique_ptr<Wire> wire;
  std::atomic<bool> blackhole{false};
  std::atomic<bool> record{false};
  std::atomic<bool> dropNextDataFromA{false};
  std::atomic<int> dropEvery{0};  // drops every nth packet each way
  std::atomic<uint64_t> sentOn[2] = {0, 0};
  std::atomic<uint16_t> silentFrom{0};
  std::atomic<int> silenced{0};
  std::mutex seenMu;
  std::vector<std::vector<uint8_t>> seen[2];
};

TEST_F(Pair, EchoesBothWaysAndReportsAddresses) {
  auto ln = netB->listen("tcp", "10.9.0.2:7000");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  EXPECT_EQ((*ln)->addr().text, "10.9.0.2:7000");
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  auto c = netA->dial(Context(), "tcp", "10.9.0.2:7000");
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto s = accepted.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*c)->remoteAddr().text, "10.9.0.2:7000");
  EXPECT_EQ((*s)->remoteAddr().text, (*c)->localAddr().text);
  EXPECT_EQ((*s)->remoteAddr().ip, kA);

  // 4 MB each way at once: both directions run while neither side has read everything.
  const std::string up = pattern(4 << 20, 1), down = pattern(4 << 20, 2);
  auto sent = std::async(std::launch::async, [&] {
    EXPECT_FALSE((*c)->write(up.data(), up.size()));
    (void)(*c)->closeWrite();
  });
  auto back = std::async(std::launch::async, [&] {
    EXPECT_FALSE((*s)->write(down.data(), down.size()));
    (void)(*s)->closeWrite();
  });
  auto gotUp = readAll(**s);
  auto gotDown = readAll(**c);
  sent.get();
  back.get();
  ASSERT_TRUE(gotUp.ok() && gotDown.ok());
  EXPECT_TRUE(*gotUp == up);
  EXPECT_TRUE(*gotDown == down);
}

TEST_F(Pair, HalfCloseLetsTheOtherSideFinish) {
  auto ln = netB->listen("tcp", ":7001");
  ASSERT_TRUE(ln.ok());
  auto server = std::async(std::launch::async, [&]() -> std::string {
    auto s = (*ln)->accept();
    if (!s) return "accept: " + s.error().message();
    auto got = readAll(**s);  // until the client's half-close
    if (!got) return "read: " + got.error().message();
    std::string reply = "got " + std::to_string(got->size()) + " bytes";
    std::this_thread::sleep_for(100ms);  // the client keeps reading meanwhile
    if (auto err = (*s)->write(reply.data(), reply.size())) return "write: " + err.message();
    (void)(*s)->close();
    return "";
  });
  auto c = netA->dial(Context(), "tcp", "10.9.0.2:7001");
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->write("hello", 5));
  ASSERT_FALSE((*c)->closeWrite());
  EXPECT_TRUE((*c)->write("x", 1)) << "writing after the half-close must fail";
  auto reply = readAll(**c);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "got 5 bytes");
  EXPECT_EQ(server.get(), "");
}

TEST_F(Pair, DeadlinesBoundReadsAndWritesAndCanBeCleared) {
  auto ln = netB->listen("tcp", ":7002");
  ASSERT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  auto c = netA->dial(Context(), "tcp", "10.9.0.2:7002");
  ASSERT_TRUE(c.ok());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok());

  char buf[16];
  (*c)->setReadDeadline(Clock::now() + 200ms);
  auto r = (*c)->read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrKind::Timeout)) << r.error().message();

  // A pending read wakes when its deadline is moved into the past from another thread.
  (*c)->setReadDeadline(kNoDeadline);
  auto pending = std::async(std::launch::async, [&] { return (*c)->read(buf, sizeof buf); });
  std::this_thread::sleep_for(100ms);
  (*c)->setReadDeadline(Clock::now());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().is(ErrKind::Timeout));

  // The peer never reads: the windows fill and the write times out.
  std::string big(8 << 20, 'x');
  (*c)->setWriteDeadline(Clock::now() + 500ms);
  Error w = (*c)->write(big.data(), big.size());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w.is(ErrKind::Timeout)) << w.message();

  // Cleared, both work again.
  (*c)->setDeadline(kNoDeadline);
  auto drained = std::async(std::launch::async, [&] { return readAll(**s, 1); });
  EXPECT_TRUE(drained.get().ok());
  EXPECT_FALSE((*s)->write("ok", 2));
  auto n = (*c)->read(buf, 2);
  ASSERT_TRUE(n.ok()) << n.error().message();
}

TEST_F(Pair, CallsPastTheirDeadlineMoveNothing) {
  auto ln = netB->listen("tcp", ":7015");
  ASSERT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  auto c = netA->dial(Context(), "tcp", "10.9.0.2:7015");
  ASSERT_TRUE(c.ok());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok());
  test::expectLateCallsMoveNothing(**s, **c);
}

TEST_F(Pair, DialFailuresAreReportedPromptly) {
  auto ln = echoOnB(7003);
  struct Case {
    std::string name, address;
    bool drop = false, cancel = false;
    Deadline deadline = kNoDeadline;
    std::string want;  // part of the message
    ErrKind kind = ErrKind::Generic;
  } cases[] = {
      {"refused", "10.9.0.2:7999", false, false, kNoDeadline, "connection refused"},
      {"deadline", "10.9.0.2:7003", true, false, Clock::now() + 300ms, "i/o timeout", ErrKind::Timeout},
      {"canceled", "10.9.0.2:7003", true, true, kNoDeadline, "operation was canceled", ErrKind::Canceled},
      {"name", "example.com:80", false, false, kNoDeadline, "IP addresses only"},
      {"ipv6", "[fd00::1]:80", false, false, kNoDeadline, "no IPv6"},
      {"port 0", "10.9.0.2:0", false, false, kNoDeadline, "port 0"},
      {"no port", "10.9.0.2", false, false, kNoDeadline, "dial tcp 10.9.0.2:"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    blackhole = tc.drop;
    Context ctx = tc.deadline == kNoDeadline ? Context::withCancel(Context()) : Context::withDeadline(Context(), tc.deadline);
    std::thread canceler;
    if (tc.cancel) canceler = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        ctx.cancel();
      });
    auto start = Clock::now();
    auto c = netA->dial(ctx, "tcp", tc.address);
    auto took = Clock::now() - start;
    if (canceler.joinable()) canceler.join();
    ctx.cancel();
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().message().find(tc.want), std::string::npos) << c.error().message();
    EXPECT_TRUE(c.error().is(tc.kind)) << c.error().message();
    EXPECT_LT(took, 5s) << "the caller's deadline or cancellation must end the connect";
  }
  blackhole = false;
  auto ok = netA->dial(Context(), "tcp", "[::ffff:10.9.0.2]:7003");  // IPv4-mapped counts as IPv4
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  (void)ln->close();
}

TEST_F(Pair, ListenErrors) {
  auto ln = netB->listen("tcp", "10.9.0.2:7004");
  ASSERT_TRUE(ln.ok());
  struct Case {
    std::string address, want;
  } cases[] = {
      {"10.9.0.2:7004", "address already in use"},
      {"10.9.0.1:7005", "cannot assign requested address"},
      {"10.9.0.2:x", "listen tcp 10.9.0.2:x"},
  };
  for (auto& tc : cases) {
    auto l = netB->listen("tcp", tc.address);
    ASSERT_FALSE(l.ok()) << tc.address;
    EXPECT_NE(l.error().message().find(tc.want), std::string::npos) << l.error().message();
  }
  auto any = netB->listen("tcp", "0.0.0.0:0");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ((*any)->addr().ip, kB);
  EXPECT_NE((*any)->addr().port, 0);
  // A listener's port is free again once it is closed, even with connections left over.
  (void)(*ln)->close();
  EXPECT_TRUE(netB->listen("tcp", "10.9.0.2:7004").ok());
}

TEST_F(Pair, ClosingAListenerWakesItsAccept) {
  auto ln = netB->listen("tcp", ":7006");
  ASSERT_TRUE(ln.ok());
  auto pending = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*ln)->close());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get().ok());
  EXPECT_TRUE((*ln)->close()) << "a second close reports the listener closed";
  auto c = netA->dial(Context::withTimeout(Context(), 3s), "tcp", "10.9.0.2:7006");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("refused"), std::string::npos) << c.error().message();
}

TEST_F(Pair, ClosingAConnectionWakesItsReaderAndWriter) {
  auto ln = netB->listen("tcp", ":7007");
  ASSERT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  auto c = netA->dial(Context(), "tcp", "10.9.0.2:7007");
  ASSERT_TRUE(c.ok());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok());
  char buf[16];
  auto reader = std::async(std::launch::async, [&] { return (*c)->read(buf, sizeof buf); });
  std::string big(8 << 20, 'x');
  auto writer = std::async(std::launch::async, [&] { return (*c)->write(big.data(), big.size()); });
  std::this_thread::sleep_for(200ms);
  (void)(*c)->close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get().ok());
  EXPECT_TRUE(writer.get());
  // The peer learns of it: its read ends (a reset, since data was left unread on our side or
  // not, either way it ends).
  (*s)->setReadDeadline(Clock::now() + 5s);
  auto rest = readAll(**s);
  EXPECT_TRUE(!rest.ok() || rest->size() <= big.size());
  if (!rest.ok()) {
    EXPECT_FALSE(rest.error().is(ErrKind::Timeout)) << rest.error().message();
  }
}

TEST_F(Pair, CallsAfterCloseAreOfKindClosed) {
  auto ln = netB->listen("tcp", ":7010");
  ASSERT_TRUE(ln.ok());
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  auto c = netA->dial(Context::withTimeout(Context(), 3s), "tcp", "10.9.0.2:7010");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(accepted.get().ok());
  (void)(*c)->close();
  char b = 'x';
  auto r = (*c)->read(&b, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrKind::Closed)) << r.error().message();
  Error w = (*c)->write(&b, 1);
  EXPECT_TRUE(w.is(ErrKind::Closed)) << w.message();
  EXPECT_TRUE((*c)->close().is(ErrKind::Closed));
  (void)(*ln)->close();
  EXPECT_TRUE((*ln)->close().is(ErrKind::Closed));
}

TEST_F(Pair, InterfaceDownEndsEveryConnectionAndListener) {
  int threads = threadCount(), fds = fdCount();
  auto ln = netB->listen("tcp", ":7008");
  ASSERT_TRUE(ln.ok());
  std::vector<ConnPtr> clients, servers;
  for (int i = 0; i < 20; i++) {
    auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept(); });
    auto c = netA->dial(Context(), "tcp", "10.9.0.2:7008");
    ASSERT_TRUE(c.ok());
    auto s = accepted.get();
    ASSERT_TRUE(s.ok());
    clients.push_back(std::move(*c));
    servers.push_back(std::move(*s));
  }
  std::vector<std::future<Result<size_t>>> reads;
  char bufs[20][8];
  for (int i = 0; i < 20; i++) reads.push_back(std::async(std::launch::async, [&, i] { return servers[size_t(i)]->read(bufs[i], 8); }));
  auto pendingAccept = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  std::this_thread::sleep_for(100ms);

  wire->b().close();  // b's interface goes down
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    auto got = r.get();
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("network is closed"), std::string::npos) << got.error().message();
  }
  ASSERT_EQ(pendingAccept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pendingAccept.get().ok());
  EXPECT_TRUE(servers[0]->write("x", 1));
  auto d = netB->dial(Context(), "tcp", "10.9.0.1:1");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("network is closed"), std::string::npos);
  EXPECT_FALSE(netB->listen("tcp", ":7009").ok());
  reads.clear();
  servers.clear();
  clients.clear();
  EXPECT_TRUE(settlesTo(threads, fds));
}

// The stack is no router: each interface takes only packets for its own address, and nothing
// written into one interface comes out of another, not even a reset.
TEST(Netstack, InterfacesTakeOnlyTheirOwnTraffic) {
  auto x = netstack::createInterface(IP::v4(10, 1, 0, 2), 1280);
  auto y = netstack::createInterface(IP::v4(10, 2, 0, 2), 1280);
  auto peerX = netstack::createInterface(IP::v4(10, 1, 0, 1), 1280);
  auto peerY = netstack::createInterface(IP::v4(10, 2, 0, 1), 1280);
  ASSERT_TRUE(x.ok() && y.ok() && peerX.ok() && peerY.ok());
  std::mutex mu;
  std::vector<std::vector<uint8_t>> outOfX, outOfY;
  Wire wx(std::move(x->tun), std::move(peerX->tun), [&](int dir, std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    if (dir == 0) outOfX.emplace_back(p.begin(), p.end());
    return true;
  });
  Wire wy(std::move(y->tun), std::move(peerY->tun), [&](int dir, std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    if (dir == 0) outOfY.emplace_back(p.begin(), p.end());
    return true;
  });
  auto ln = y->net->listen("tcp", ":80");
  ASSERT_TRUE(ln.ok());
  std::atomic<int> accepted{0};
  std::thread acceptor([&] {
    while ((*ln)->accept().ok()) accepted++;
  });

  // Into x: a SYN for y's address and port 80 (where y listens), for x's address on a closed
  // port (answered by a reset out of x), a broadcast, and a fragment.
  TcpFields syn{IP::v4(10, 1, 0, 1), IP::v4(10, 2, 0, 2), 40000, 80, 1000, 0, kSyn, 65535, {}};
  wx.inject(1, tcpPacket(syn));
  TcpFields closed = syn;
  closed.dst = IP::v4(10, 1, 0, 2);
  closed.dport = 81;
  wx.inject(1, tcpPacket(closed));
  TcpFields bcast = syn;
  bcast.dst = IP::v4(255, 255, 255, 255);
  wx.inject(1, tcpPacket(bcast));
  auto frag = tcpPacket(closed);
  frag[6] = 0x20;  // more fragments
  wx.inject(1, frag);
  std::this_thread::sleep_for(300ms);

  {
    std::lock_guard lk(mu);
    EXPECT_EQ(accepted.load(), 0);
    EXPECT_TRUE(outOfY.empty()) << "a packet written into x came out of y";
    ASSERT_EQ(outOfX.size(), 1u) << "only the reset for x's own closed port";
    TcpFields rst;
    ASSERT_TRUE(parseTcp(outOfX[0], rst));
    EXPECT_EQ(rst.src, IP::v4(10, 1, 0, 2));
    EXPECT_EQ(rst.dport, 40000);
    EXPECT_TRUE(rst.flags & kRst);
  }
  (void)(*ln)->close();
  acceptor.join();
}

// A read that waits a limited time ends empty when nothing comes, takes what does come, and
// fails once the device is closed: the stack's interface and the in-process pair alike.
TEST(Netstack, LimitedReadsEndEmptyWhenNothingComes) {
  auto itf = netstack::createInterface(IP::v4(10, 4, 0, 1), 1280);
  ASSERT_TRUE(itf.ok());
  // Named, not structured bindings: clang before 16 (Apple's toolchains among them) cannot
  // capture those in a lambda.
  auto pair = createTunPair(1280);
  auto& pairOne = pair.first;
  auto& pairOther = pair.second;
  std::vector<uint8_t> storage(16 + 2048);
  std::span<uint8_t> buf(storage);
  size_t size = 0;
  struct Case {
    const char* name;
    Tun* tun;
    std::function<void()> send;
  };
  std::thread dialer;
  Case cases[] = {
      {"user-space stack", itf->tun.get(),
       [&] {  // the dial's SYN goes out
         dialer = std::thread([&] { (void)itf->net->dial(Context::withTimeout(Context(), 1s), "tcp", "10.4.0.2:80"); });
       }},
      {"pair", pairOne.get(),
       [&] {
         auto pkt = tcpPacket({IP::v4(10, 4, 0, 2), IP::v4(10, 4, 0, 1), 1, 2, 0, 0, kSyn, 100, {}});
         pkt.insert(pkt.begin(), 16, 0);
         std::span<uint8_t> one(pkt);
         ASSERT_FALSE(pairOther->write({&one, 1}, 16));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = c.tun->read({&buf, 1}, {&size, 1}, 16, 50);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 0u);
    c.send();
    n = c.tun->read({&buf, 1}, {&size, 1}, 16, 5000);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, 1u);
    c.tun->close();
    EXPECT_FALSE(c.tun->read({&buf, 1}, {&size, 1}, 16, 50).ok());
  }
  dialer.join();
}

// Garbage from the mesh: random and truncated packets, bad headers. Nothing may crash or
// stop the stack; a connection afterwards still works.
TEST_F(Pair, SurvivesMalformedPackets) {
  auto ln = echoOnB(7010);
  std::mt19937 rng(7);
  TcpFields base{kA, kB, 41000, 7010, 5, 0, kSyn, 65535, {}};
  auto good = tcpPacket(base);
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> p;
    switch (i % 4) {
      case 0:  // random bytes that claim to be IPv4 for b
        p.resize(rng() % 1500);
        for (auto& b : p) b = uint8_t(rng());
        if (p.size() >= 20) {
          p[0] = uint8_t(0x40 | (rng() % 16));
          std::memcpy(&p[16], kB.bytes(), 4);
        }
        break;
      case 1:  // a good packet cut short
        p.assign(good.begin(), good.begin() + long(rng() % good.size()));
        break;
      default:  // a good packet with a few bytes flipped (lengths, offsets, options)
        p = good;
        for (int k = 0; k < 3; k++) p[rng() % p.size()] ^= uint8_t(1 + rng() % 255);
        std::memcpy(&p[16], kB.bytes(), 4);
    }
    wire->inject(0, std::move(p));
  }
  auto c = netA->dial(Context::withTimeout(Context(), 5s), "tcp", "10.9.0.2:7010");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_FALSE((*c)->write("ping", 4));
  char buf[4];
  (*c)->setReadDeadline(Clock::now() + 5s);
  auto n = (*c)->read(buf, 4);
  ASSERT_TRUE(n.ok()) << n.error().message();
  (void)ln->close();
}

// Segments whose options end the packet with an option's kind byte and no length: the
// parser must not read past the packet (the address sanitizer's builds see it if it does),
// and the listener still answers a good SYN afterwards.
TEST_F(Pair, OptionsEndingThePacketAreReadWithinIt) {
  auto ln = echoOnB(7015);
  for (uint8_t kind : {uint8_t(2), uint8_t(3), uint8_t(4), uint8_t(8), uint8_t(0xfe)}) {
    TcpFields syn{kA, kB, uint16_t(42000 + kind), 7015, 77, 0, kSyn, 65535, {1, 1, 1, kind}};
    auto p = tcpPacket(syn);
    p[32] = 6 << 4;  // the four bytes are options: a 24-byte TCP header, no payload
    wire->inject(0, std::move(p));
  }
  auto c = netA->dial(Context::withTimeout(Context(), 5s), "tcp", "10.9.0.2:7015");
  ASSERT_TRUE(c.ok()) << c.error().message();
  (void)ln->close();
}

// Segments half the sequence space away from what the connection expects next (which only a
// forger sends) are dropped; the connection goes on as if they never came.
TEST_F(Pair, SegmentsHalfTheSequenceSpaceAwayAreDropped) {
  auto ln = echoOnB(7014);
  record = true;
  auto c = netA->dial(Context::withTimeout(Context(), 5s), "tcp", "10.9.0.2:7014");
  ASSERT_TRUE(c.ok()) << c.error().message();
  (*c)->setReadDeadline(Clock::now() + 5s);
  char buf[4];
  ASSERT_FALSE((*c)->write("ping", 4));
  ASSERT_TRUE((*c)->read(buf, 4).ok());
  record = false;
  TcpFields last;
  {
    std::lock_guard lk(seenMu);
    for (auto& p : seen[0]) {
      TcpFields f;
      if (parseTcp(p, f) && f.dport == 7014) last = f;
    }
  }
  ASSERT_EQ(last.dport, 7014);
  uint32_t next = last.seq + uint32_t(last.payload.size());  // what b expects from a next
  struct Forged {
    const char* what;
    uint32_t seq;
    uint8_t flags;
    std::vector<uint8_t> payload;
  };
  for (const Forged& f : {Forged{"a byte, 2^31 behind", next - 0x80000000u, kAck, {'x'}},
                          Forged{"a FIN, 2^31 behind", next - 0x80000000u, uint8_t(kAck | kFin), {}},
                          Forged{"a byte, 2^31 - 1 ahead", next + 0x7fffffffu, kAck, {'x'}},
                          Forged{"bytes, 2^30 + 1 behind", next - 0x40000001u, kAck, {'x', 'y', 'z'}}}) {
    SCOPED_TRACE(f.what);
    TcpFields forged = last;
    forged.seq = f.seq;
    forged.flags = f.flags;
    forged.payload = f.payload;
    wire->inject(0, tcpPacket(forged));
  }
  ASSERT_FALSE((*c)->write("pong", 4));
  auto n = (*c)->read(buf, 4);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "pong");
  (void)ln->close();
}

// A SYN flood from the mesh: half-open connections count against the listener's backlog, so
// the flood costs a bounded number of answers and of pcbs, and other listeners of the same
// interface go on working meanwhile.
TEST_F(Pair, SynFloodIsBoundedByTheBacklog) {
  auto flooded = netB->listen("tcp", ":7013");
  ASSERT_TRUE(flooded.ok());
  auto other = echoOnB(7014);
  silentFrom = 7013;
  for (uint32_t i = 0; i < 20000; i++) {
    TcpFields syn{kA, kB, uint16_t(1024 + i % 60000), 7013, i * 7919u, 0, kSyn, 65535, {}};
    wire->inject(0, tcpPacket(syn));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(silenced.load(), 0);
  EXPECT_LE(silenced.load(), 200) << "every SYN got an answer and a pcb";
  auto c = netA->dial(Context::withTimeout(Context(), 5s), "tcp", "10.9.0.2:7014");
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_FALSE((*c)->write("x", 1));
  char buf[1];
  (*c)->setReadDeadline(Clock::now() + 5s);
  EXPECT_TRUE((*c)->read(buf, 1).ok());
  (void)(*flooded)->close();
  (void)other->close();
}

TEST_F(Pair, ManyConnectionsComeAndGoWithoutLeaks) {
  auto ln = echoOnB(7011);
  int threads = threadCount(), fds = fdCount();
  constexpr int kConns = 300;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kConns; i++) {
    ts.emplace_back([&, i] {
      auto c = netA->dial(Context::withTimeout(Context(), 10s), "tcp", "10.9.0.2:7011");
      if (!c) return;
      std::string msg = pattern(3000 + size_t(i), uint32_t(i));
      if ((*c)->write(msg.data(), msg.size())) return;
      (void)(*c)->closeWrite();
      (*c)->setReadDeadline(Clock::now() + 10s);
      auto back = readAll(**c);
      if (back.ok() && *back == msg) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kConns);
  EXPECT_TRUE(settlesTo(threads, fds));
  (void)ln->close();
}

// The timers stop walking connections while all of them are idle; a connection that becomes
// busy again after an idle spell still has its lost data sent again.
TEST_F(Pair, DataLostAfterAnIdleSpellIsSentAgain) {
  auto ln = echoOnB(7012);
  auto c = netA->dial(Context::withTimeout(Context(), 10s), "tcp", "10.9.0.2:7012");
  ASSERT_TRUE(c.ok()) << c.error().message();
  (*c)->setReadDeadline(Clock::now() + 20s);
  char buf[64];
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Long enough for several timer ticks without activity: the stack goes idle.
    std::this_thread::sleep_for(500ms);
    dropNextDataFromA = true;
    std::string msg = "round " + std::to_string(round);
    ASSERT_FALSE((*c)->write(msg.data(), msg.size()));
    std::string back;
    while (back.size() < msg.size()) {
      auto n = (*c)->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0) << (n.ok() ? "end of stream" : n.error().message());
      back.append(buf, *n);
    }
    EXPECT_EQ(back, msg);
    EXPECT_FALSE(dropNextDataFromA) << "nothing was lost: the test tested nothing";
  }
  (void)(*c)->close();
  (void)ln->close();
}

// Several losses in every window, both ways: the sender's recovery (with the selective
// acknowledgements both ends send) fills every hole, in order, and the transfer never stalls.
TEST_F(Pair, BulkTransferOverALossyWireArrivesWhole) {
  auto ln = echoOnB(7016);
  dropEvery = 13;
  auto c = netA->dial(Context::withTimeout(Context(), 10s), "tcp", "10.9.0.2:7016");
  ASSERT_TRUE(c.ok()) << c.error().message();
  const std::string data = pattern(1 << 20, 29);
  (*c)->setDeadline(Clock::now() + 120s);  // a stall fails the test instead of hanging it
  auto echoed = std::async(std::launch::async, [&] { return readAll(**c, data.size()); });
  ASSERT_FALSE((*c)->write(data.data(), data.size()));
  auto back = echoed.get();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == data) << "received " << back->size() << " bytes, not what was sent";
  EXPECT_GT(wire->dropped[0] + wire->dropped[1], 50u) << "nothing was lost: the test tested nothing";
  (void)(*c)->close();
  (void)ln->close();
}

// Local ports come from the interface's own chooser: connections held at once never share one,
// whether earlier ones were closed or not.
TEST_F(Pair, HeldConnectionsNeverShareALocalPort) {
  auto ln = echoOnB(7013);
  std::vector<ConnPtr> held;
  std::set<uint16_t> ports;
  for (int i = 0; i < 400; i++) {
    auto c = netA->dial(Context::withTimeout(Context(), 10s), "tcp", "10.9.0.2:7013");
    ASSERT_TRUE(c.ok()) << c.error().message();
    uint16_t port = (*c)->localAddr().port;
    EXPECT_GE(port, 49152);
    if (i % 2 == 0) {
      (void)(*c)->close();  // closed first from this side: its port stays in TIME-WAIT
      continue;
    }
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " held twice";
    held.push_back(std::move(*c));
  }
  (void)ln->close();
}

// Initial sequence numbers are keyed hashes plus a clock, not a counter: consecutive
// connections' numbers are far apart.
TEST_F(Pair, SequenceNumbersAreNotPredictable) {
  auto ln = echoOnB(7012);
  record = true;
  for (int i = 0; i < 8; i++) {
    auto c = netA->dial(Context::withTimeout(Context(), 5s), "tcp", "10.9.0.2:7012");
    ASSERT_TRUE(c.ok());
  }
  record = false;
  std::vector<uint32_t> isns;
  {
    std::lock_guard lk(seenMu);
    for (auto& p : seen[0]) {
      TcpFields f;
      if (parseTcp(p, f) && f.flags == kSyn) isns.push_back(f.seq);
    }
  }
  ASSERT_EQ(isns.size(), 8u);
  int farApart = 0;
  for (size_t i = 1; i < isns.size(); i++) {
    uint32_t d = isns[i] - isns[i - 1];
    if (d > (1u << 24) && d < 0u - (1u << 24)) farApart++;
  }
  EXPECT_GE(farApart, 5) << "initial sequence numbers look sequential";
  (void)ln->close();
}

// The first ephemeral port differs from process to process (lwIP's default is an unseeded
// rand()). The probe below runs in child processes of this test binary.
TEST(Netstack, FirstPortDiffersBetweenProcesses) {
  if (getenv("TAVRIN_NETSTACK_PORT_PROBE")) GTEST_SKIP() << "this is the probe's own process";
  std::set<std::string> ports;
  for (int i = 0; i < 3; i++) {
    std::string out = shOut("TAVRIN_NETSTACK_PORT_PROBE=1 /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=Netstack.PortProbe 2>/dev/null | grep '^port '");
    ASSERT_FALSE(out.empty());
    ports.insert(out);
  }
  EXPECT_GE(ports.size(), 2u) << "every process starts from the same ephemeral port";
}

TEST(Netstack, PortProbe) {
  if (!getenv("TAVRIN_NETSTACK_PORT_PROBE")) GTEST_SKIP() << "runs only as the probe of FirstPortDiffersBetweenProcesses";
  auto a = netstack::createInterface(IP::v4(10, 3, 0, 1), 1280);
  ASSERT_TRUE(a.ok());
  std::thread reader([&] {
    std::vector<uint8_t> storage(16 + 2048);
    std::span<uint8_t> buf(storage);
    size_t size = 0;
    auto n = a->tun->read({&buf, 1}, {&size, 1}, 16, Tun::kWaitForever);
    TcpFields f;
    if (n.ok() && *n == 1 && parseTcp(std::span<const uint8_t>(storage.data() + 16, size), f))
      printf("port %u\n", unsigned(f.sport));
    a->tun->close();
  });
  (void)a->net->dial(Context::withTimeout(Context(), 2s), "tcp", "10.3.0.2:80");
  reader.join();
}

}  // namespace
}  // namespace tavrin::nstest
