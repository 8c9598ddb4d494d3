// The engine over in-process TUN pairs and the fake command runner: bringing tunnels up and
// down, peer-list updates as the device sees them, and exit routing with its rollback, checked
// command line by command line. Needs no privileges.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/engine_unix.h"
#include "fake_runner.h"
#include "support/proc_counts.h"
#include "support/process.h"
#include "tunnel_state.h"

namespace tavrin {
namespace {

using testing::FakeRunner;
using Lines = std::vector<std::string>;

// A UDP port on 0.0.0.0 that nothing holds right now, or 0.
uint16_t freeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Binding with port 0 makes the kernel choose an unused port, and getsockname reads back which
  // one it took. If either call fails, port keeps its 0.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Tries the bind itself: with no address reuse set, it fails for as long as another socket holds
// the port on any local address.
bool udpPortFree(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Each call makes a new key pair, so two peers never share a section of the device text, even
// under the same name. AllowDefault keeps its default; tests that need an exit set it afterwards.
Peer makePeer(const std::string& name, const std::string& ip, const std::string& endpoint) {
  Peer p;
  p.Name = name;
  p.PublicKey = genKeypair()->second;
  p.IP = ip;
  p.Endpoint = endpoint;
  return p;
}

// The lines of one peer's section in the device's get text, without its public_key line.
Lines section(const std::string& text, const std::string& b64) {
  // Peers carry their keys in base64 while the device prints them in hex, so the key is converted
  // before the search.
  std::string start = "public_key=" + *hexKey(b64);
  Lines out;
  bool in = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline moves pos to the end of the text, which ends the loop after
    // that line is handled.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // A public_key line both ends the section before it and opens the next, so the flag turns off
    // again at the first key that is not the wanted one.
    if (line.rfind("public_key=", 0) == 0) {
      in = line == start;
      continue;
    }
    // Handshake times and byte counters are left out so that tests can compare whole lists. The
    // lines keep the order in which the device prints them.
    if (in && (line.rfind("endpoint=", 0) == 0 || line.rfind("allowed_ip=", 0) == 0 ||
               line.rfind("persistent_keepalive_interval=", 0) == 0))
      out.push_back(line);
  }
  return out;
}

// Runs a real engine with the macOS command set on any host: the commands go to the fake runner
// and the TUN is one end of an in-process pair. Members are destroyed in reverse order, so
// everything declared above the engine, including what its driver lambda uses, outlives it.
class EngineTest : public ::testing::Test {
 protected:
  // Declared in this order so that the engine goes first: its teardown still runs commands.
  FakeRunner fake;
  testing::TempDir uapi, state;
  // The engine gets one end of each pair and the other is kept here, where it stays open until the
  // engine is gone.
  std::vector<std::unique_ptr<Tun>> farEnds;
  // A test may assign another function here at any time. The engine holds a lambda that calls
  // through this member, not a copy of it, so the next Up uses the replacement.
  std::function<Result<std::unique_ptr<Tun>>(std::string_view, int)> tunDriver =
      [this](std::string_view name, int mtu) -> Result<std::unique_ptr<Tun>> {
    EXPECT_EQ(name, "utun");
    EXPECT_EQ(mtu, 1280);
    auto [ours, far] = createTunPair(mtu, "utun7", "far");
    farEnds.push_back(std::move(far));
    // The move has to be written out: a structured binding is not moved implicitly on return, and
    // a unique_ptr cannot be copied.
    return std::move(ours);
  };
  const std::string recordPath = state / "host-routes";
  userEngine eng{darwin::ops(), [this](std::string_view name, int mtu) { return tunDriver(name, mtu); },
                 uapi.path(), recordPath};
  Network net = [] {
    Network n;
    n.ID = "0123456789abcdef";
    n.PrivateKey = Secret(genKeypair()->first);
    n.ListenPort = 0;
    return n;
  }();

  // Brings the tunnel up and throws away the command lines that took, so that a test's next take()
  // shows only what its own calls ran.
  void up(const std::vector<Peer>& peers = {}) {
    ASSERT_FALSE(eng.Up(net, "10.66.0.7", 24, "10.66.0.0/24", peers));
    fake.take();
  }
  // With no tunnel, or when the device cannot be read, the text is empty, and peerLines then finds
  // no lines for any peer.
  std::string deviceText() {
    auto tn = eng.get(net);
    if (!tn) return "";
    auto text = tn->dev->get();
    return text ? *text : "";
  }
  Lines peerLines(const Peer& p) { return section(deviceText(), p.PublicKey); }
  // The route record's text, "" when there is none.
  std::string record() const { return access(recordPath.c_str(), F_OK) == 0 ? testing::readFile(recordPath) : ""; }
};

TEST_F(EngineTest, UpConfiguresInterfaceAndDevice) {
  Peer a = makePeer("a", "10.66.0.2", "192.0.2.2:51820");
  ASSERT_FALSE(eng.Up(net, "10.66.0.7", 24, "10.66.0.0/24", {a}));
  // The order matters: the interface gets its address and is set up before a route points at it.
  // The address appears twice because utun is a point-to-point interface and the tunnel names
  // itself as the far side.
  EXPECT_EQ(fake.take(), (Lines{"/sbin/ifconfig utun7 inet 10.66.0.7/24 10.66.0.7 alias",
                                "/sbin/ifconfig utun7 mtu 1280 up",
                                "/sbin/route -q -n add -inet 10.66.0.0/24 -interface utun7"}));
  EXPECT_TRUE(eng.IsUp(net));
  auto tn = eng.get(net);
  EXPECT_EQ(tn->name, "utun7");
  EXPECT_EQ(tn->tag, "tavrin-utun7");
  EXPECT_FALSE(test::stateOf(*tn).routed);
  EXPECT_NE(deviceText().find("private_key=" + *hexKey(net.PrivateKey.reveal())), std::string::npos);
  EXPECT_EQ(peerLines(a), (Lines{"endpoint=192.0.2.2:51820", "persistent_keepalive_interval=25",
                                 "allowed_ip=10.66.0.2/32"}));
  const std::string sock = uapi / "utun7.sock";
  // The socket is made for root only, so its presence is checked only then. The check that it is
  // gone after Down holds for any user.
  if (geteuid() == 0) {
    EXPECT_EQ(access(sock.c_str(), F_OK), 0) << "root's tunnel does not answer wg";
  }
  eng.Down(net);
  EXPECT_FALSE(eng.IsUp(net));
  EXPECT_TRUE(fake.take().empty()) << "an unrouted tunnel goes down without commands";
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the configuration socket outlived the tunnel";
}

// Interface names repeat across network namespaces, the socket directory does not: a name
// already answered for elsewhere costs the socket, not the tunnel.
TEST_F(EngineTest, TakenSocketNameDoesNotStopTheTunnel) {
  if (geteuid() != 0) GTEST_SKIP() << "the configuration socket is served for root only";
  up();
  // Tunnels are told apart by network ID, so a second network with the same private key gets a
  // tunnel of its own. The driver names its interface utun7 again, which makes both tunnels want
  // the same socket path.
  Network other;
  other.ID = "fedcba9876543210";
  other.PrivateKey = net.PrivateKey;
  ::testing::internal::CaptureStdout();
  Error err = eng.Up(other, "10.67.0.7", 24, "10.67.0.0/24", {});
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(eng.IsUp(other));
  // Comparing rfind from position 0 with 0 tests for a prefix; the rest of the line is the reason,
  // which is not pinned down here.
  EXPECT_EQ(log.rfind("(tavrin) configuration socket for utun7: ", 0), 0u) << log;
  eng.Down(other);
  // The second tunnel never owned the socket at this path, so taking it down must leave the file
  // to the first.
  EXPECT_EQ(access((uapi / "utun7.sock").c_str(), F_OK), 0) << "the other tunnel's socket went too";
}

TEST_F(EngineTest, FailedUpLeavesNothing) {
  const std::string denied = "permission denied creating the network interface (run as root)";
  // The rules can pile up because each case after the first fails at an earlier step than the one
  // before it. Up creates the TUN, sets the address and adds the route last, so a refused address
  // stops it before the route rule still in place could matter, and a refused TUN stops it before
  // both.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // In this order: each case leaves its rule or driver in place for the ones after it.
  const Case cases[] = {
      {"bad private key", [this] { net.PrivateKey = "bm90IGEga2V5"; }, "bad key"},
      {"route refused", [this] { fake.on("/sbin/route", false, "route: writing to routing socket: File exists"); },
       "/sbin/route -q -n add -inet 10.66.0.0/24 -interface utun7: route: writing to routing socket: File exists"},
      {"address refused",
       [this] { fake.on("/sbin/ifconfig utun7 inet", false, "ifconfig: SIOCAIFADDR: File exists\n"); },
       "/sbin/ifconfig utun7 inet 10.66.0.7/24 10.66.0.7 alias: ifconfig: SIOCAIFADDR: File exists"},
      {"TUN refused",
       [this] {
         tunDriver = [](std::string_view, int) -> Result<std::unique_ptr<Tun>> {
           return sysError("TUNSETIFF utun%d", EPERM);
         };
       },
       denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case overwrites the key. It is put back at the end of each pass, or the later
    // cases would report a bad key instead of their own failure.
    const Secret key = net.PrivateKey;
    // A known port is used instead of 0 so that the same port can be tried again after the
    // failure, to show that the device let go of it.
    net.ListenPort = freeUdpPort();
    // Counted before Up, so any device thread left running afterwards shows as a surplus.
    const int threads = testing::threadCount();
    c.arrange();
    Error err = eng.Up(net, "10.66.0.7", 24, "10.66.0.0/24", {makePeer("a", "10.66.0.2", "192.0.2.2:1")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_FALSE(eng.IsUp(net));
    EXPECT_TRUE(testing::threadsSettleTo(threads))
        << "a device thread outlived the failed Up: " << testing::threadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(udpPortFree(uint16_t(net.ListenPort))) << "the UDP socket outlived the failed Up";
    net.PrivateKey = key;
  }
}

// Calls that return an error say that there is no tunnel, while Stats gives an empty map and Down
// and Refresh do nothing. None of them may run a command.
TEST_F(EngineTest, NoTunnel) {
  EXPECT_FALSE(eng.IsUp(net));
  EXPECT_EQ(eng.SyncPeers(net, {}).message(), "tunnel is not up");
  EXPECT_EQ(eng.Route(net, true, "192.0.2.1:51820", {}).message(), "tunnel is not up");
  EXPECT_EQ(eng.Serve(net, "10.66.0.0/24", false).message(), "tunnel is not up");
  EXPECT_TRUE(eng.Stats(net).empty());
  eng.Down(net);
  eng.Refresh(net);
  EXPECT_TRUE(fake.lines.empty());
}

// The endpoint the device uses for a peer is only overwritten when the list brings a new one.
// A "roamed" device endpoint, set behind the engine's back, shows whether a text carried one.
TEST_F(EngineTest, SyncPeersSendsEndpointsOnlyWhenNewOrChanged) {
  Peer a = makePeer("a", "10.66.0.2", "192.0.2.2:51820");
  Peer b = makePeer("b", "10.66.0.3", "192.0.2.3:51820");
  Peer c = makePeer("c", "10.66.0.4", "192.0.2.4:51820");
  up({a, b, c});
  // The device prints a peer's endpoint ahead of the other lines kept by section(), so the front
  // line is the endpoint whenever there is one.
  for (const Peer* p : {&a, &b, &c}) EXPECT_EQ(peerLines(*p).front(), "endpoint=" + p->Endpoint);

  // Writes straight to the device: the public_key line selects the peer and the endpoint line
  // changes that one setting. The engine does not learn of it, just as when a peer moves to a new
  // address by itself.
  auto roam = [&](const Peer& p) {
    ASSERT_FALSE(eng.get(net)->dev->set("public_key=" + *hexKey(p.PublicKey) + "\nendpoint=198.51.100.1:9\n"));
  };
  for (const Peer* p : {&a, &b, &c}) roam(*p);
  // The list now differs from the device for all three peers, but not from the list before it. The
  // engine compares lists, so the roamed endpoints stay; sending the old ones again would cut off
  // peers that had moved.
  ASSERT_FALSE(eng.SyncPeers(net, {a, b, c}));
  for (const Peer* p : {&a, &b, &c}) EXPECT_EQ(peerLines(*p).front(), "endpoint=198.51.100.1:9") << p->Name;

  b.Endpoint = "192.0.2.33:51820";
  // Only b's entry changed, so only b loses its roamed endpoint; a is in the same update and keeps
  // its own.
  ASSERT_FALSE(eng.SyncPeers(net, {a, b, c}));
  EXPECT_EQ(peerLines(a).front(), "endpoint=198.51.100.1:9");
  EXPECT_EQ(peerLines(b).front(), "endpoint=192.0.2.33:51820");

  // A peer that leaves is removed and forgotten; back with the same endpoint, it gets it again.
  ASSERT_FALSE(eng.SyncPeers(net, {a, b}));
  EXPECT_TRUE(peerLines(c).empty());
  // The engine remembers the last endpoint per key, in hex. Were the entry to stay after the
  // removal, the returning peer would look unchanged and be set up without an endpoint.
  EXPECT_EQ(test::stateOf(*eng.get(net)).last.count(*hexKey(c.PublicKey)), 0u);
  ASSERT_FALSE(eng.SyncPeers(net, {a, b, c}));
  EXPECT_EQ(peerLines(c).front(), "endpoint=192.0.2.4:51820");

  // No endpoint yet: none sent; the first one reported is sent once.
  Peer d = makePeer("d", "10.66.0.5", "");
  ASSERT_FALSE(eng.SyncPeers(net, {a, b, c, d}));
  EXPECT_EQ(peerLines(d), (Lines{"persistent_keepalive_interval=25", "allowed_ip=10.66.0.5/32"}));
  d.Endpoint = "192.0.2.5:51820";
  ASSERT_FALSE(eng.SyncPeers(net, {a, b, c, d}));
  EXPECT_EQ(peerLines(d).front(), "endpoint=192.0.2.5:51820");
  // Roaming after the first endpoint was sent shows that the next, unchanged list does not send it
  // a second time.
  roam(d);
  ASSERT_FALSE(eng.SyncPeers(net, {a, b, c, d}));
  EXPECT_EQ(peerLines(d).front(), "endpoint=198.51.100.1:9");
}

TEST_F(EngineTest, SyncPeersMovesTheDefaultRoute) {
  Peer a = makePeer("a", "10.66.0.2", "192.0.2.2:51820");
  Peer b = makePeer("b", "10.66.0.3", "192.0.2.3:51820");
  a.AllowDefault = true;
  up({a, b});
  auto allowed = [&](const Peer& p) {
    Lines out;
    for (auto& l : peerLines(p))
      if (l.rfind("allowed_ip=", 0) == 0) out.push_back(l);
    return out;
  };
  EXPECT_EQ(allowed(a), (Lines{"allowed_ip=0.0.0.0/0", "allowed_ip=10.66.0.2/32"}));
  EXPECT_EQ(allowed(b), (Lines{"allowed_ip=10.66.0.3/32"}));
  a.AllowDefault = false;
  b.AllowDefault = true;
  // One update takes the default route from a and gives it to b. An allowed range belongs to one
  // peer at a time, and each peer's text replaces its whole list, so a is left with just its own
  // address.
  ASSERT_FALSE(eng.SyncPeers(net, {a, b}));
  EXPECT_EQ(allowed(a), (Lines{"allowed_ip=10.66.0.2/32"}));
  EXPECT_EQ(allowed(b), (Lines{"allowed_ip=0.0.0.0/0", "allowed_ip=10.66.0.3/32"}));
}

TEST_F(EngineTest, SyncPeersBadKeysAndFailures) {
  Peer old = makePeer("old", "10.66.0.9", "192.0.2.9:1");
  up({old});
  Peer bad = makePeer("bad", "10.66.0.2", "192.0.2.2:1");
  bad.PublicKey = "not a key";
  Peer a = makePeer("a", "10.66.0.3", "192.0.2.3:1");
  // Its key is good, so it passes the conversion that makes the engine skip a peer, and the
  // failure comes when its endpoint is set.
  Peer broken = makePeer("broken", "10.66.0.4", "not-an-endpoint");
  Peer c = makePeer("c", "10.66.0.5", "192.0.2.5:1");

  // A bad key skips that peer; it does not count as wanted, so "old" is removed.
  ASSERT_FALSE(eng.SyncPeers(net, {bad, a}));
  EXPECT_FALSE(peerLines(a).empty());
  EXPECT_TRUE(peerLines(old).empty());

  // A failing set stops the update: earlier peers stay set, later ones and removals wait.
  ASSERT_FALSE(eng.SyncPeers(net, {a, old}));
  // The list leaves out a and old, so both would be removed if it went through. The failure at the
  // first entry comes before c is set and before any removal, so a and old keep their sections and
  // c gets none.
  Error err = eng.SyncPeers(net, {broken, c});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("peer broken: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("not-an-endpoint"), std::string::npos) << err.message();
  EXPECT_TRUE(peerLines(c).empty());
  EXPECT_FALSE(peerLines(a).empty());
  EXPECT_FALSE(peerLines(old).empty());
  EXPECT_TRUE(eng.IsUp(net));
}

TEST_F(EngineTest, StatsOfEveryPeer) {
  Peer a = makePeer("a", "10.66.0.2", "192.0.2.2:51820");
  Peer b = makePeer("b", "10.66.0.3", "");
  up({a, b});
  auto st = eng.Stats(net);
  ASSERT_EQ(st.size(), 2u);
  // The count is asserted first because operator[] adds a zeroed entry for a missing key, which
  // would let the checks below pass. The map is keyed by the base64 key, as in Peer, not by the
  // device's hex.
  for (const Peer* p : {&a, &b}) {
    ASSERT_TRUE(st.count(p->PublicKey)) << p->Name;
    EXPECT_EQ(st[p->PublicKey].Handshake, 0);
    EXPECT_EQ(st[p->PublicKey].Rx, 0);
  }
}

// Exit routing with macOS commands. The system's default route is via 192.168.1.1 on en0.
class RouteTest : public EngineTest {
 protected:
  // Rules match by prefix, and the two narrow lookups are registered ahead of the general one,
  // which would match them too. Mesh addresses resolve to the tunnel, the local subnet to en0
  // directly, and everything else to the gateway. Commands without a rule succeed.
  void SetUp() override {
    fake.on("/sbin/route -n get 10.66.", true, "destination: 10.66.0.0\n  interface: utun7\n");
    fake.on("/sbin/route -n get 192.168.1.", true, kOnLink);
    fake.on("/sbin/route -n get", true, "    gateway: 192.168.1.1\n  interface: en0\n");
    up();
  }
  // On macOS a gateway of the form link#N means that the address is on the attached network. The
  // engine must then route to the interface, since there is no gateway address to use.
  static constexpr const char* kOnLink = "    gateway: link#6\n  interface: en0\n";

  // Pinning takes three commands: the lookup finds the present way to the address, the delete
  // clears a host route left there, and the add fixes that way. Without the delete, an existing
  // route would make the add fail.
  static Lines pinLines(const std::string& addr, const std::string& via = "192.168.1.1") {
    return {"/sbin/route -n get " + addr, "/sbin/route -q -n delete -host " + addr,
            "/sbin/route -q -n add -host " + addr + " " + via};
  }
  // The two halves together cover all of IPv4 and are more specific than the default route. They
  // win over it without replacing it, so removing them is enough to bring the old path back.
  static Lines splitLines() {
    return {"/sbin/route -q -n add -net 0.0.0.0/1 -interface utun7",
            "/sbin/route -q -n add -net 128.0.0.0/1 -interface utun7"};
  }
  // The split routes and then the route that holds global IPv6 back.
  static Lines exitLines() { return concat({splitLines(), {kBlock}}); }
  // 2000::/3 is the global unicast range of IPv6. The exit carries IPv4 only, so without this
  // route IPv6 traffic would go on leaving outside the tunnel; the reject makes it fail at once.
  static constexpr const char* kBlock = "/sbin/route -q -n add -inet6 -net 2000::/3 ::1 -reject";
  // A rollback takes back the split and host routes of the attempt.
  static Lines rollbackLines(const Lines& dsts) {
    // The split routes go first. If a host route went before them, packets for the endpoint would
    // for a moment match a split route and enter the tunnel they are meant to carry.
    Lines l{"/sbin/route -q -n delete -net 0.0.0.0/1 -interface utun7",
            "/sbin/route -q -n delete -net 128.0.0.0/1 -interface utun7"};
    for (auto& d : dsts) l.push_back("/sbin/route -q -n delete -host " + d);
    return l;
  }
  // Taking routing down removes the IPv6 block last.
  static Lines unrouteLines(const Lines& dsts) {
    return concat({rollbackLines(dsts), {"/sbin/route -q -n delete -inet6 -net 2000::/3"}});
  }
  static Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

TEST_F(RouteTest, PinsThenSplitRoutes) {
  struct Case {
    const char* name;
    std::string endpoint;
    Lines pins;
    Lines want;
    size_t pinned;
  };
  const Case cases[] = {
      {"endpoint and two pins", "203.0.113.5:51820", {"198.51.100.7", "198.51.100.8"},
       concat({pinLines("203.0.113.5"), pinLines("198.51.100.7"), pinLines("198.51.100.8"), exitLines()}), 3},
      {"IPv6 endpoint gets no host route", "[2001:db8::1]:51820", {"198.51.100.7"},
       concat({pinLines("198.51.100.7"), exitLines()}), 1},
      {"pin equal to the endpoint, and twice", "203.0.113.5:51820", {"203.0.113.5", "198.51.100.7", "198.51.100.7"},
       concat({pinLines("203.0.113.5"), pinLines("198.51.100.7"), exitLines()}), 2},
      {"names and junk are not pinned", "exit.example:51820", {"ctl.example", "", "300.1.1.1"}, exitLines(), 0},
      {"endpoint without port", "203.0.113.5", {}, concat({pinLines("203.0.113.5"), exitLines()}), 1},
      {"IPv4-mapped pin keeps its text", "203.0.113.5:51820", {"::ffff:198.51.100.9"},
       concat({pinLines("203.0.113.5"), pinLines("::ffff:198.51.100.9"), exitLines()}), 2},
      {"on-link address routed to the interface", "192.168.1.30:51820", {},
       concat({{"/sbin/route -n get 192.168.1.30", "/sbin/route -q -n delete -host 192.168.1.30",
                "/sbin/route -q -n add -host 192.168.1.30 -interface en0"},
               exitLines()}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(eng.Route(net, true, c.endpoint, c.pins));
    EXPECT_EQ(fake.take(), c.want);
    auto tn = eng.get(net);
    const test::TunnelState st = test::stateOf(*tn);
    EXPECT_TRUE(st.routed);
    EXPECT_EQ(st.routeEP, c.endpoint);
    ASSERT_EQ(st.pinned.size(), c.pinned);
    // The interface is kept even for routes that go through a gateway, as the lookup reports both.
    for (auto& r : st.pinned) EXPECT_EQ(r.dev, "en0");
    // The destinations are copied out before routing is turned off, which empties the engine's
    // list. They are taken in the order they were added, and the removal follows the same order.
    Lines dsts;
    for (auto& r : st.pinned) dsts.push_back(r.dst);
    // Turning routing off also prepares the next case: several share an endpoint, and a repeated
    // one would keep the old routes and run no command.
    ASSERT_FALSE(eng.Route(net, false, "", {}));
    EXPECT_EQ(fake.take(), unrouteLines(dsts));
    EXPECT_FALSE(test::stateOf(*tn).routed);
  }
}

TEST_F(RouteTest, SameEndpointKeepsRoutesNewEndpointRedoesThem) {
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {"198.51.100.7"}));
  fake.take();
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {"198.51.100.8", "198.51.100.9"}));
  EXPECT_TRUE(fake.take().empty()) << "a change in the pins alone changes nothing";
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.6:51820", {"198.51.100.7"}));
  // The old exit is taken down completely, IPv6 block included, before the first lookup for the
  // new endpoint. The lookups therefore see the system's own routes and not the split routes of
  // the old exit.
  EXPECT_EQ(fake.take(), concat({unrouteLines({"203.0.113.5", "198.51.100.7"}), pinLines("203.0.113.6"),
                                 pinLines("198.51.100.7"), exitLines()}));
  EXPECT_EQ(test::stateOf(*eng.get(net)).routeEP, "203.0.113.6:51820");
}

TEST_F(RouteTest, OffWhenUnroutedRunsNothing) {
  ASSERT_FALSE(eng.Route(net, false, "", {}));
  eng.Refresh(net);
  EXPECT_TRUE(fake.lines.empty());
}

TEST_F(RouteTest, RefreshTearsDownAndNextRouteRebuilds) {
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {"198.51.100.7"}));
  Lines made = fake.take();
  // Refresh only takes the routes down and forgets the endpoint. The same Route call afterwards is
  // then not treated as a repeat, and its new lookups pick up a gateway that has changed in the
  // meantime.
  eng.Refresh(net);
  EXPECT_EQ(fake.take(), unrouteLines({"203.0.113.5", "198.51.100.7"}));
  EXPECT_TRUE(eng.IsUp(net));
  EXPECT_FALSE(test::stateOf(*eng.get(net)).routed);
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {"198.51.100.7"}));
  EXPECT_EQ(fake.take(), made);
}

TEST_F(RouteTest, DownUnroutesAndNextUpStartsFresh) {
  Peer a = makePeer("a", "10.66.0.2", "192.0.2.2:51820");
  ASSERT_FALSE(eng.SyncPeers(net, {a}));
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {}));
  fake.take();
  eng.Down(net);
  EXPECT_EQ(fake.take(), unrouteLines({"203.0.113.5"}));
  EXPECT_FALSE(eng.IsUp(net));
  // The new tunnel has a new device that knows no peers. Had the memory of sent endpoints outlived
  // Down, a's endpoint would count as already sent and the device would never get it.
  up({a});
  auto tn = eng.get(net);
  EXPECT_FALSE(test::stateOf(*tn).routed);
  EXPECT_TRUE(test::stateOf(*tn).pinned.empty());
  EXPECT_EQ(peerLines(a).front(), "endpoint=192.0.2.2:51820");
}

// Every failure leaves the tunnel unrouted with none of the call's routes left behind.
TEST_F(RouteTest, FailuresRollBack) {
  struct Case {
    const char* name;
    std::string failing;  // prefix of the command that fails
    std::string output;
    Lines pins;
    Lines want;
    std::string err;
  };
  const Case cases[] = {
      {"pin routed through the tunnel", "", "", {"198.51.100.7", "10.66.0.9"},
       concat({pinLines("203.0.113.5"), pinLines("198.51.100.7"),
               {"/sbin/route -n get 10.66.0.9", "/sbin/route -q -n delete -host 203.0.113.5",
                "/sbin/route -q -n delete -host 198.51.100.7"}}),
       "refusing to route 10.66.0.9 through the tunnel itself"},
      {"lookup fails", "/sbin/route -n get 198.51.100.7", "route: not in table\n", {"198.51.100.7"},
       concat({pinLines("203.0.113.5"),
               {"/sbin/route -n get 198.51.100.7", "/sbin/route -q -n delete -host 203.0.113.5"}}),
       "route lookup for 198.51.100.7 failed: route: not in table"},
      {"host route refused", "/sbin/route -q -n add -host 198.51.100.7", "route: File exists\n", {"198.51.100.7"},
       concat({pinLines("203.0.113.5"), pinLines("198.51.100.7"), {"/sbin/route -q -n delete -host 203.0.113.5"}}),
       "/sbin/route -q -n add -host 198.51.100.7 192.168.1.1: route: File exists"},
      {"second split route refused", "/sbin/route -q -n add -net 128.0.0.0/1", "route: File exists", {"198.51.100.7"},
       concat({pinLines("203.0.113.5"), pinLines("198.51.100.7"), splitLines(),
               rollbackLines({"203.0.113.5", "198.51.100.7"})}),
       "/sbin/route -q -n add -net 128.0.0.0/1 -interface utun7: route: File exists"},
      // The range is someone else's route then: it is not deleted.
      {"IPv6 block refused", "/sbin/route -q -n add -inet6", "route: File exists", {"198.51.100.7"},
       concat({pinLines("203.0.113.5"), pinLines("198.51.100.7"), exitLines(),
               rollbackLines({"203.0.113.5", "198.51.100.7"})}),
       "/sbin/route -q -n add -inet6 -net 2000::/3 ::1 -reject: route: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner local;  // the case's rule goes before the fixture's lookups
    // The first case fails through its lookup answer and has no failing command. An empty prefix
    // would match every command, so no rule is added for it.
    if (!c.failing.empty()) local.on(c.failing, false, c.output);
    local.on("/sbin/route -n get 10.66.", true, "  interface: utun7\n");
    local.on("/sbin/route -n get", true, "    gateway: 192.168.1.1\n  interface: en0\n");
    Error err = eng.Route(net, true, "203.0.113.5:51820", c.pins);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(local.take(), c.want);
    auto tn = eng.get(net);
    EXPECT_FALSE(test::stateOf(*tn).routed);
    EXPECT_TRUE(test::stateOf(*tn).pinned.empty());
    // The endpoint must be forgotten as well. All cases use the same one, and a remembered
    // endpoint would make the next Route look like a repeat that has nothing to do.
    EXPECT_EQ(test::stateOf(*tn).routeEP, "");
    EXPECT_EQ(record(), "") << "the record still lists routes that were rolled back";
  }
}

// Each host route, and the IPv6 block, is in the record before the command that adds it runs,
// and leaves the record with the routes; the split routes are not recorded (they go with the
// interface).
TEST_F(RouteTest, RecordListsEachHostRouteBeforeItIsAdded) {
  Lines recordedAtAdd;
  // Setting a runner returns the one it replaces. The fake is taken out first so that the wrapper
  // installed next can hand each command on to it and the usual rules still answer.
  CommandRunner below = setCommandRunner(nullptr);
  setCommandRunner([&](const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (auto& a : args) line += " " + a;
    // The record is read before the command is passed on, so a snapshot holds only what was
    // written ahead of that add. Split routes are added with -net and match neither text.
    if (line.find(" add -host ") != std::string::npos || line.find(" add -inet6 ") != std::string::npos)
      recordedAtAdd.push_back(record());
    return below(program, args);
  });
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {"192.168.1.30"}));
  const std::string head = "tavrin host routes 1\n";
  EXPECT_EQ(recordedAtAdd, (Lines{head + "203.0.113.5 192.168.1.1 en0\n",
                                  head + "203.0.113.5 192.168.1.1 en0\n192.168.1.30 - en0\n",
                                  head + "203.0.113.5 192.168.1.1 en0\n192.168.1.30 - en0\n2000::/3 - -\n"}));
  struct stat st {};
  ASSERT_EQ(stat(recordPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_FALSE(eng.Route(net, true, "203.0.113.6:51820", {}));
  EXPECT_EQ(record(), head + "203.0.113.6 192.168.1.1 en0\n2000::/3 - -\n") << "a new endpoint replaces the old routes";
  eng.Refresh(net);
  EXPECT_EQ(record(), "");
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.6:51820", {}));
  eng.Down(net);
  EXPECT_EQ(record(), "");
  // The wrapper refers to locals of this test, and the fixture's engine is destroyed only after
  // they are gone, so the earlier runner has to be back by then.
  setCommandRunner(below);
}

// A route that cannot be recorded is not added: a crash could leave it behind unknown.
TEST_F(RouteTest, RouteThatCannotBeRecordedIsNotAdded) {
  testing::TempDir gone;
  // The directory "missing" does not exist in the temporary one, so the record cannot be created
  // and the error is NotFound. This engine keeps its own tunnels, so the same network can be up
  // here and in the fixture's engine.
  userEngine other{darwin::ops(), [this](std::string_view name, int mtu) { return tunDriver(name, mtu); }, "",
                   gone / "missing/host-routes"};
  ASSERT_FALSE(other.Up(net, "10.66.0.7", 24, "10.66.0.0/24", {}));
  fake.take();
  Error err = other.Route(net, true, "203.0.113.5:51820", {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrKind::NotFound)) << err.message();
  // The lookup has to come first because it supplies the gateway and interface to record. The
  // attempt ends there, before even the delete that would clear an older host route.
  EXPECT_EQ(fake.take(), (Lines{"/sbin/route -n get 203.0.113.5"}));
  EXPECT_FALSE(test::stateOf(*other.get(net)).routed);
}

TEST_F(RouteTest, FailureAfterEarlierRoutingLeavesItUnrouted) {
  ASSERT_FALSE(eng.Route(net, true, "203.0.113.5:51820", {}));
  fake.take();
  // This endpoint is a mesh address, and its lookup answers utun7. Pinning it there would send the
  // tunnel's encrypted packets back into the tunnel. The earlier exit is already down when this is
  // found out, and it is not restored.
  Error err = eng.Route(net, true, "10.66.0.1:51820", {});
  EXPECT_EQ(err.message(), "refusing to route 10.66.0.1 through the tunnel itself");
  EXPECT_EQ(fake.take(), concat({unrouteLines({"203.0.113.5"}), {"/sbin/route -n get 10.66.0.1"}}));
  EXPECT_FALSE(test::stateOf(*eng.get(net)).routed);
  ASSERT_FALSE(eng.Route(net, false, "", {}));
  EXPECT_TRUE(fake.take().empty());
}

TEST_F(RouteTest, ServeRefusesOn) {
  // The macOS command set refuses to turn sharing on. Turning it off succeeds, as nothing was ever
  // on, and neither call runs a command.
  Error err = eng.Serve(net, "10.66.0.0/24", true);
  EXPECT_EQ(err.message(), "sharing internet is supported on Linux servers only");
  EXPECT_FALSE(test::stateOf(*eng.get(net)).serving);
  EXPECT_FALSE(eng.Serve(net, "10.66.0.0/24", false));
  EXPECT_FALSE(test::stateOf(*eng.get(net)).serving);
  EXPECT_TRUE(fake.lines.empty());
}

// The same road with iproute2: the lines this platform really runs.
TEST(LinuxRoute, PinsSplitRoutesAndRollback) {
  FakeRunner fake;
  const std::string ip = linuxnet::ipPath();
  std::vector<std::unique_ptr<Tun>> farEnds;
  userEngine eng{linuxnet::ops(),
                 [&](std::string_view, int mtu) -> Result<std::unique_ptr<Tun>> {
                   auto [ours, far] = createTunPair(mtu, "utun3", "far");
                   farEnds.push_back(std::move(far));
                   return std::move(ours);
                 },
                 ""};
  Network n;
  n.ID = "fedcba9876543210";
  n.PrivateKey = Secret(genKeypair()->first);
  ASSERT_FALSE(eng.Up(n, "10.66.0.7", 24, "10.66.0.0/24", {}));
  fake.take();
  // An answer with dev but no via means that the address is on the local network, so the route
  // added for it names only the device. This narrow rule stands ahead of the general one, which
  // would match the lookup too.
  fake.on(ip + " -4 route get 192.168.1.30", true, "192.168.1.30 dev eth0 src 192.168.1.20 uid 0 \n    cache \n");
  fake.on(ip + " -4 route get", true, "203.0.113.5 via 192.168.1.1 dev eth0 src 192.168.1.20 uid 0 \n    cache \n");
  ASSERT_FALSE(eng.Route(n, true, "203.0.113.5:51820", {"192.168.1.30"}));
  EXPECT_EQ(fake.take(), (Lines{ip + " -4 route get 203.0.113.5", ip + " -4 route del 203.0.113.5/32",
                                ip + " -4 route add 203.0.113.5/32 via 192.168.1.1 dev eth0",
                                ip + " -4 route get 192.168.1.30", ip + " -4 route del 192.168.1.30/32",
                                ip + " -4 route add 192.168.1.30/32 dev eth0", ip + " -4 route add 0.0.0.0/1 dev utun3",
                                ip + " -4 route add 128.0.0.0/1 dev utun3",
                                ip + " -6 route add unreachable 2000::/3"}));
  eng.Down(n);
  // The same four deletes serve two checks: Down runs them followed by the removal of the IPv6
  // block, and a failed attempt ends with exactly these.
  const Lines rollback{ip + " -4 route del 0.0.0.0/1 dev utun3", ip + " -4 route del 128.0.0.0/1 dev utun3",
                       ip + " -4 route del 203.0.113.5/32", ip + " -4 route del 192.168.1.30/32"};
  Lines teardown = rollback;
  teardown.push_back(ip + " -6 route del unreachable 2000::/3");
  EXPECT_EQ(fake.take(), teardown);

  ASSERT_FALSE(eng.Up(n, "10.66.0.7", 24, "10.66.0.0/24", {}));
  fake.take();
  FakeRunner failing;
  // The second split route is the last step before the IPv6 block, so at this point both host
  // routes and the first half are in place and have to be taken back.
  failing.on(ip + " -4 route add 128.0.0.0/1", false, "RTNETLINK answers: File exists\n");
  failing.on(ip + " -4 route get 192.168.1.30", true, "192.168.1.30 dev eth0 src 192.168.1.20 uid 0\n");
  failing.on(ip + " -4 route get", true, "203.0.113.5 via 192.168.1.1 dev eth0 src 192.168.1.20 uid 0\n");
  Error err = eng.Route(n, true, "203.0.113.5:51820", {"192.168.1.30"});
  EXPECT_EQ(err.message(), ip + " -4 route add 128.0.0.0/1 dev utun3: RTNETLINK answers: File exists");
  Lines got = failing.take();
  // Guards the iterator arithmetic below. Only the last four lines are compared: the block was
  // never reached, so its delete must not follow them.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(Lines(got.end() - 4, got.end()), rollback);
}

}  // namespace
}  // namespace tavrin
