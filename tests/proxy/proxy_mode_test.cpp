// Proxy-mode tunnels of ours peered with each other over loopback UDP: the local proxy, the
// dial decisions (mesh, exit, refusals), the proxy-exit listener over the stack, failures of
// newProxyMode, and closing with live relays.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "net/relay.h"
#include "net/tcp.h"
#include "proxy/mode.h"
#include "proxy/refusal.h"
#include "support.h"
#include "support/process.h"
#include "util/crypto.h"
#include "util/text.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nstest::connectHost;
using nstest::fdCount;
using nstest::recvAllHost;
using nstest::Keys;
using nstest::newKeys;
using nstest::sendAllHost;
using nstest::settlesTo;
using nstest::threadCount;
using testing::freePort;

struct Member {
  Keys keys = newKeys();
  uint16_t udp = freePort(SOCK_DGRAM);
  std::string ip;
  std::unique_ptr<proxyMode> pm;
  Peer asPeer() const {
    Peer p;
    p.PublicKey = keys.pub;
    p.IP = ip;
    p.Endpoint = "127.0.0.1:" + std::to_string(udp);
    return p;
  }
};

void startMember(Member& m, const std::string& ip, const std::string& cidr) {
  m.ip = ip;
  auto pm = newProxyMode(m.keys.priv, m.udp, ip, cidr, freePort(SOCK_STREAM));
  ASSERT_TRUE(pm.ok()) << pm.error().message();
  m.pm = std::move(*pm);
}

// An echo server on the host's loopback, standing in for every destination of the exit.
class Echo {
 public:
  Echo() {
    ln_ = *listenTCP("tcp", "127.0.0.1:0");
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([conn = std::shared_ptr<Conn>(std::move(*c))] {
          char buf[65536];
          for (;;) {
            auto n = conn->read(buf, sizeof buf);
            if (!n || *n == 0 || conn->write(buf, *n)) break;
          }
          (void)conn->close();
        });
      }
    });
  }
  ~Echo() {
    (void)ln_->close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return ln_->addr().text; }

 private:
  ListenerPtr ln_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// a (100.64.0.2) and b (100.64.0.3) on 100.64.0.0/10; b is a proxy exit whose network is a
// table: its lookups and dials are recorded, every address it reaches is the echo server. The
// exit's own guard runs in front of it, as in production.
class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override {
    startMember(a, "100.64.0.2", "100.64.0.0/10");
    startMember(b, "100.64.0.3", "100.64.0.0/10");
    if (HasFatalFailure()) return;
    auto ln = b.pm->host(exitNetwork());
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    exitListener = *ln;
    ASSERT_FALSE(a.pm->syncPeers({b.asPeer()}));
    ASSERT_FALSE(b.pm->syncPeers({a.asPeer()}));
    // Both sides greet each other at once, and the greeting that arrives before its receiver
    // knows the sender is retried five seconds later: wait for the session here, once.
    auto warm = a.pm->dial(Context::withTimeout(Context(), 30s), "tcp", "100.64.0.3:11080");
    ASSERT_TRUE(warm.ok()) << warm.error().message();
  }
  void TearDown() override {
    if (a.pm) a.pm->close();
    if (b.pm) b.pm->close();
  }

  // name.test resolves to an outside address, blocked.test also to a private one (which the
  // guard refuses), down.test and slow.test to addresses that refuse, slow.test only after a
  // while; any other outside address is reached.
  Dialer exitNetwork() {
    auto lookup = [this](const Context&, std::string_view host) -> Result<std::vector<IP>> {
      note("lookup " + std::string(host));
      if (host == "name.test") return std::vector<IP>{IP::v4(203, 0, 113, 10)};
      if (host == "blocked.test") return std::vector<IP>{IP::v4(203, 0, 113, 11), IP::v4(10, 1, 2, 3)};
      if (host == "down.test") return std::vector<IP>{IP::v4(203, 0, 113, 20)};
      if (host == "slow.test") return std::vector<IP>{IP::v4(203, 0, 113, 30)};
      return Error("lookup " + std::string(host) + ": no such host");
    };
    auto dial = [this](const Context& ctx, std::string_view network, std::string_view address) -> Result<ConnPtr> {
      note("dial " + std::string(address));
      if (hasPrefix(address, "203.0.113.20:")) return Error("connection refused");
      if (hasPrefix(address, "203.0.113.30:")) {  // unreachable, found out only after a while
        std::this_thread::sleep_for(3s);
        return Error("connection refused");
      }
      return dialTCP(ctx, network, echo.addr());
    };
    return Dialer{lookup, dial};
  }

  void note(std::string what) {
    std::lock_guard lk(mu);
    asked.push_back(std::move(what));
  }

  std::vector<std::string> askedOfExit() {
    std::lock_guard lk(mu);
    return asked;
  }

  Echo echo;
  Member a, b;
  ListenerPtr exitListener;
  std::mutex mu;
  std::vector<std::string> asked;
};

// Sends msg and reads until want bytes (msg's length when 0) came back.
std::string roundTrip(Conn& c, const std::string& msg, size_t want = 0) {
  if (c.write(msg.data(), msg.size())) return "write failed";
  c.setReadDeadline(Clock::now() + 10s);
  std::string got;
  char buf[256];
  while (got.size() < (want ? want : msg.size())) {
    auto n = c.read(buf, sizeof buf);
    if (!n) return "read: " + n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

TEST_F(Tunnels, DialGoesToTheMeshDirectlyAndElsewhereThroughTheExit) {
  // Mesh destinations are dialled directly, also in their IPv4-mapped form and without an exit.
  for (const char* dest : {"100.64.0.3:11080", "[::ffff:100.64.0.3]:11080"}) {
    auto c = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", dest);
    ASSERT_TRUE(c.ok()) << dest << ": " << c.error().message();
    EXPECT_EQ(roundTrip(**c, "\x05\x01\x00"s, 2), "\x05\x00"s) << "the exit's SOCKS5 greeting, reached directly";
  }
  for (const char* dest : {"name.test:80", "198.51.100.20:80", "100.64.0.3.example:80"}) {
    auto c = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", dest);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "no exit device selected");
  }
  EXPECT_TRUE(askedOfExit().empty()) << "nothing reached the exit without an exit chosen";

  a.pm->setExit("100.64.0.3");
  auto c = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", "name.test:80");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(roundTrip(**c, "hello through the exit"), "hello through the exit");
  auto ip = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", "198.51.100.20:443");
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  // The client resolves nothing: the name travels to the exit, which looks it up itself.
  EXPECT_EQ(askedOfExit(),
            (std::vector<std::string>{"lookup name.test", "dial 203.0.113.10:80", "dial 198.51.100.20:443"}));

  struct Case {
    std::string dest, want;
    bool refusal;
  } cases[] = {
      {"blocked.test:80", "destination not allowed", true},
      {"down.test:80", "exit device could not reach down.test (code 5)", false},
      {"name.test", "", false},  // no port: the splitting error
  };
  for (auto& tc : cases) {
    auto r = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", tc.dest);
    ASSERT_FALSE(r.ok()) << tc.dest;
    EXPECT_EQ(isNotAllowed(r.error()), tc.refusal) << r.error().message();
    if (!tc.want.empty()) {
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }

  a.pm->setExit("100.64.0.9");  // nobody answers there
  auto gone = a.pm->dial(Context::withTimeout(Context(), 1s), "tcp", "name.test:80");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "exit device unreachable: dial tcp 100.64.0.9:11080: i/o timeout");
}

std::string socksRequest(const std::string& host, uint16_t port) {
  return "\x05\x01\x00\x05\x01\x00\x03"s + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
}

// Only the 2 + 10 reply bytes, then the rest of the stream.
std::string talk(const std::string& proxyAddr, const std::string& request, const std::string& then = "",
                     size_t want = 12) {
  auto hp = splitHostPort(proxyAddr);
  int fd = connectHost(hp->host, uint16_t(std::stoi(hp->port)));
  if (fd < 0) return "connect failed";
  sendAllHost(fd, request + then);
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  close(fd);
  return got;
}

std::string reply(uint8_t code) { return "\x05\x00\x05"s + char(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

TEST_F(Tunnels, LocalProxyAnswersAsTheDialDecides) {
  a.pm->setExit("100.64.0.3");
  EXPECT_EQ(talk(a.pm->Addr, socksRequest("name.test", 80), "ping", 16), reply(0x00) + "ping");
  EXPECT_EQ(talk(a.pm->Addr, socksRequest("blocked.test", 80)), reply(0x02));
  EXPECT_EQ(talk(a.pm->Addr, socksRequest("down.test", 80)), reply(0x05));
  std::string forbidden = talk(a.pm->Addr, "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n", "", 20);
  EXPECT_EQ(forbidden.substr(0, 12), "HTTP/1.1 403");
  std::string bad = talk(a.pm->Addr, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n", "", 20);
  EXPECT_EQ(bad.substr(0, 12), "HTTP/1.1 502");
  a.pm->setExit("");
  EXPECT_EQ(talk(a.pm->Addr, socksRequest("name.test", 80)), reply(0x05)) << "no exit device selected";
}

TEST_F(Tunnels, PeersAndStatistics) {
  EXPECT_EQ(a.pm->currentPeers(), std::set<std::string>{*hexKey(b.keys.pub)});
  auto c = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", "100.64.0.3:11080");
  ASSERT_TRUE(c.ok());
  (void)(*c)->close();
  auto stats = a.pm->stats();
  ASSERT_EQ(stats.count(b.keys.pub), 1u);
  EXPECT_GT(stats[b.keys.pub].Handshake, 0);
  EXPECT_GT(stats[b.keys.pub].Rx, 0);
  EXPECT_GT(stats[b.keys.pub].Tx, 0);
  ASSERT_FALSE(a.pm->syncPeers({}));
  EXPECT_TRUE(a.pm->currentPeers().empty());
  EXPECT_TRUE(a.pm->stats().empty());
}

// The exit listener admits mesh members only: a tunnel of another range that b has as a peer
// is closed on at once.
TEST_F(Tunnels, ExitListenerTakesOnlyTheMesh) {
  Member c;
  startMember(c, "10.20.0.5", "10.20.0.0/24");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(b.pm->syncPeers({a.asPeer(), c.asPeer()}));
  Peer toB = b.asPeer();
  ASSERT_FALSE(c.pm->syncPeers({toB}));
  c.pm->setExit("100.64.0.3");
  auto r = c.pm->dial(Context::withTimeout(Context(), 10s), "tcp", "name.test:80");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exit device refused the connection");
  EXPECT_TRUE(askedOfExit().empty());
}

// A mesh client whose request came in time but whose dial failed only after its handshake time
// ran out gets no failure reply from the exit: the exit just closes the connection.
TEST_F(Tunnels, ExitSendsNoFailureReplyAfterTheDeadline) {
  (void)exitListener->close();
  auto ln = b.pm->host(exitNetwork(), ProxyLimits{.handshakeTimeout = 1s});
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  exitListener = *ln;

  auto c = a.pm->dial(Context::withTimeout(Context(), 10s), "tcp", "100.64.0.3:11080");
  ASSERT_TRUE(c.ok()) << c.error().message();
  const std::string request = socksRequest("slow.test", 80);
  ASSERT_FALSE((*c)->write(request.data(), request.size()));
  (*c)->setReadDeadline(Clock::now() + 20s);
  std::string got;
  char buf[64];
  for (int i = 0; i < 100; ++i) {
    auto n = (*c)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << "the exit did not close the connection: " << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "\x05\x00"s) << "only the greeting's answer, no failure reply";
  EXPECT_EQ(askedOfExit(), (std::vector<std::string>{"lookup slow.test", "dial 203.0.113.30:80"}))
      << "the request arrived in time to be dialled";
}

// Every listen failure reads "is busy"; only a port another socket holds is AddressInUse.
TEST(ProxyMode, ListenFailuresKeepTheirKind) {
  Keys k = newKeys();
  uint16_t busy = freePort(SOCK_STREAM);
  auto holder = listenTCP("tcp", "127.0.0.1:" + std::to_string(busy));
  ASSERT_TRUE(holder.ok());
  auto taken = newProxyMode(k.priv, freePort(SOCK_DGRAM), "100.64.0.2", "100.64.0.0/10", busy);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().is(ErrKind::AddressInUse)) << taken.error().message();
  auto bad = newProxyMode(k.priv, freePort(SOCK_DGRAM), "100.64.0.2", "100.64.0.0/10", 70000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("proxy port 70000 is busy: ", 0), 0u) << bad.error().message();
  EXPECT_FALSE(bad.error().is(ErrKind::AddressInUse)) << bad.error().message();
  (void)(*holder)->close();
}

TEST(ProxyMode, NewFailsCleanlyAndStartsEmpty) {
  Keys k = newKeys();
  uint16_t busy = freePort(SOCK_STREAM);
  auto holder = listenTCP("tcp", "127.0.0.1:" + std::to_string(busy));
  ASSERT_TRUE(holder.ok());
  int threads = threadCount(), fds = fdCount();
  struct Case {
    std::string name, key, ip, cidr;
    int port;
    std::string want;
  } cases[] = {
      {"bad key", "AAAA", "100.64.0.2", "100.64.0.0/10", freePort(SOCK_STREAM), "bad key"},
      {"bad address", k.priv, "100.64.0", "100.64.0.0/10", freePort(SOCK_STREAM), parseIP("100.64.0").error().message()},
      {"bad cidr", k.priv, "100.64.0.2", "100.64.0.0/33", freePort(SOCK_STREAM), parsePrefix("100.64.0.0/33").error().message()},
      {"busy port", k.priv, "100.64.0.2", "100.64.0.0/10", busy,
       "proxy port " + std::to_string(busy) + " is busy: " + listenTCP("tcp", "127.0.0.1:" + std::to_string(busy)).error().message()},
      {"IPv6 mesh address", k.priv, "fd00::2", "fd00::/64", freePort(SOCK_STREAM), "one IPv4 address"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pm = newProxyMode(tc.key, freePort(SOCK_DGRAM), tc.ip, tc.cidr, tc.port);
    ASSERT_FALSE(pm.ok());
    EXPECT_NE(pm.error().message().find(tc.want), std::string::npos) << pm.error().message();
    EXPECT_TRUE(settlesTo(threads, fds)) << "something stayed open";
    if (tc.name != "busy port") {
      EXPECT_TRUE(listenTCP("tcp", "127.0.0.1:" + std::to_string(tc.port)).ok());
    }
  }

  uint16_t port = freePort(SOCK_STREAM);
  auto pm = newProxyMode(k.priv, freePort(SOCK_DGRAM), "100.64.0.2", "100.64.0.0/10", port);
  ASSERT_TRUE(pm.ok()) << pm.error().message();
  EXPECT_EQ((*pm)->Addr, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*pm)->meshIP, "100.64.0.2");
  EXPECT_TRUE((*pm)->currentPeers().empty());
  EXPECT_TRUE((*pm)->stats().empty());
  (*pm)->close();
  pm->reset();
  EXPECT_TRUE(settlesTo(threads, fds)) << "closing left a thread or descriptor";
}

// Hundreds of relays through the local proxy and the exit run without a thread each; closing
// both tunnels returns at once and leaves no thread or descriptor behind.
TEST_F(Tunnels, CloseWithLiveRelaysLeavesNothingBehind) {
  a.pm->setExit("100.64.0.3");
  startRelayThreads();
  int threads = threadCount(), fds = fdCount();
  constexpr int kRelays = 200;
  std::vector<int> clients;
  for (int i = 0; i < kRelays; i++) {
    auto hp = splitHostPort(a.pm->Addr);
    int fd = connectHost(hp->host, uint16_t(std::stoi(hp->port)), 10000);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(sendAllHost(fd, socksRequest("name.test", 80) + "hi"));
  }
  for (int fd : clients) {
    char buf[14];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
      ASSERT_GT(n, 0);
      got += size_t(n);
    }
    ASSERT_EQ(std::string(buf + 12, 2), "hi");
  }
  // Each client is relayed twice: by the local proxy and by the exit.
  EXPECT_EQ(relaysOnEvents(), size_t(2 * kRelays)) << "the relays run on events";
  // The echo server runs a thread per connection; the relays none.
  EXPECT_LT(threadCount(), threads + kRelays + 10) << "relays hold no thread of their own";
  auto start = Clock::now();
  a.pm->close();
  b.pm->close();
  EXPECT_LT(Clock::now() - start, 5s);
  // Every local client sees its connection end.
  for (int fd : clients) {
    EXPECT_EQ(recvAllHost(fd), "");
    close(fd);
  }
  EXPECT_TRUE(settlesTo(threads, fds)) << "threads " << threadCount() << " (was " << threads << "), fds "
                                       << fdCount() << " (was " << fds << ")";
}

}  // namespace
}  // namespace tavrin
