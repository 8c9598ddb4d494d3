// The engine for real: TUN interfaces, addresses and routes in network namespaces the tests
// create, with wireguard-go as the peer and as the exit. The engine runs on the test's own
// thread, moved into the device's namespace, so every command it starts runs there too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "engine/engine_unix.h"
#include "engine/iface.h"
#include "support/netns_wg.h"
#include "support/proc_counts.h"
#include "tunnel_state.h"
#include "util/text.h"

namespace tavrin {
namespace {

using namespace testing;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would end
// only the helper. The do/while makes it a single statement. Used in SetUp, it keeps the test body
// from running, but TearDown still runs.
#define SKIP_WITHOUT_NETNS()                                 \
  do {                                                       \
    std::string why = netnsSkipReason();                     \
    if (!why.empty()) GTEST_SKIP() << why;                   \
  } while (0)

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Each call makes a new key pair, so a peer must be told the public key of this very object,
// through pubOf.
Network makeNetwork(int port) {
  Network n;
  n.ID = "0123456789abcdef";
  n.PrivateKey = Secret(genKeypair()->first);
  n.ListenPort = port;
  return n;
}

std::string pubOf(const Network& n) {
  std::string pub = shellOut("printf '%s' '" + n.PrivateKey.reveal() + "' | /usr/bin/wg pubkey");
  // wg ends the key with a line break, which would split the command lines the key is put into.
  return std::string(pub.substr(0, pub.find('\n')));
}

// AllowDefault stays at its default; a test that uses the peer as its exit sets it itself.
Peer peerFor(const WgPeer& wg, const std::string& ip, const std::string& endpoint) {
  Peer p;
  p.Name = wg.ifname;
  p.PublicKey = wg.pub;
  p.IP = ip;
  p.Endpoint = endpoint;
  return p;
}

// What a failure must leave exactly as it found it.
std::string systemView(const Netns& ns) {
  // Links count by name only, the second field of each line, so a changed flag does not show. IPv4
  // addresses and routes are compared in full.
  return shellOut("ip -n " + ns.name + " -o link show | cut -d' ' -f2; ip -n " + ns.name + " -4 -o addr; ip -n " +
                  ns.name + " -4 route");
}

// The device's namespace A and the peer's namespace B, joined by a veth pair.
class TunnelNs : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    a = std::make_unique<Netns>("a");
    b = std::make_unique<Netns>("b");
    veth(*a, "va", "10.201.0.1/24", *b, "vb", "10.201.0.2/24");
    peer = std::make_unique<WgPeer>(*b, "tvg" + uniqueTag() + "b", 51999, "10.66.0.2/24");
    ASSERT_TRUE(peer->ready());
    echo = std::make_unique<EchoServer>(*b);
  }
  // The echo server and the peer live in B, so they go before it. After a skipped SetUp the
  // pointers are empty and reset does nothing.
  void TearDown() override {
    echo.reset();
    peer.reset();
    b.reset();
    a.reset();
  }
  std::unique_ptr<Netns> a, b;
  std::unique_ptr<WgPeer> peer;
  std::unique_ptr<EchoServer> echo;
};

TEST_F(TunnelNs, UpHandshakeSyncStatsDown) {
  Network n = makeNetwork(51820);
  // WireGuard drops handshakes from keys it does not know, so the peer needs the device's key
  // before any traffic is sent.
  ASSERT_EQ(peer->wg("set " + peer->ifname + " peer " + pubOf(n) + " allowed-ips 10.66.0.1/32"), 0);
  // Must stand before the engine: it is then destroyed after it, and whatever the engine runs
  // while being destroyed still runs in A.
  Inside in(*a);
  ASSERT_TRUE(in.ok());
  userEngine eng;
  ASSERT_FALSE(eng.Up(n, "10.66.0.1", 24, "10.66.0.0/24", {peerFor(*peer, "10.66.0.2", "10.201.0.2:51999")}));
  const std::string name = eng.get(n)->name;
  EXPECT_EQ(name.rfind("utun", 0), 0u) << name;

  std::string link = shellOut("ip -n " + a->name + " -4 addr show dev " + name);
  EXPECT_TRUE(contains(link, "inet 10.66.0.1/24")) << link;
  EXPECT_TRUE(contains(link, "mtu 1280")) << link;
  EXPECT_TRUE(contains(link, ",UP")) << link;
  // The address is added with noprefixroute, so the kernel makes no route of its own; this one
  // comes from the separate route command.
  EXPECT_TRUE(contains(shellOut("ip -n " + a->name + " -4 route show dev " + name), "10.66.0.0/24")) << "mesh route";

  // WireGuard shakes hands only when there is something to send, so this traffic must come before
  // the statistics are read.
  ASSERT_TRUE(reaches(*a, "10.66.0.2"));
  auto st = eng.Stats(n);
  ASSERT_EQ(st.count(peer->pub), 1u);
  // Handshake is in Unix seconds. A peer that never shook hands would have 0 and fail here.
  EXPECT_GT(st[peer->pub].Handshake, int64_t(time(nullptr)) - 60);
  EXPECT_GT(st[peer->pub].Rx, 0);
  EXPECT_GT(st[peer->pub].Tx, 0);

  // The configuration socket answers the standard tool.
  std::string shown;
  ASSERT_EQ(shell("/usr/bin/wg show " + name + " endpoints", &shown), 0) << shown;
  EXPECT_TRUE(contains(shown, peer->pub + "\t10.201.0.2:51999")) << shown;

  // A second peer: its endpoint reaches the device when new and when changed, not otherwise.
  Peer other;
  other.Name = "other";
  other.PublicKey = genKeypair()->second;
  other.IP = "10.66.0.3";
  // Nothing in this set-up has the address 10.201.0.3. The second peer is only looked up in the
  // device's configuration and never has to answer.
  other.Endpoint = "10.201.0.3:1111";
  auto endpoints = [&] { return shellOut("/usr/bin/wg show " + name + " endpoints"); };
  Peer mine = peerFor(*peer, "10.66.0.2", "10.201.0.2:51999");
  // SyncPeers takes the whole list, and a peer left out is removed, so the first peer has to be
  // repeated in each call to keep its tunnel.
  ASSERT_FALSE(eng.SyncPeers(n, {mine, other}));
  EXPECT_TRUE(contains(endpoints(), other.PublicKey + "\t10.201.0.3:1111")) << endpoints();
  // Moves the endpoint behind the engine's back, as happens when a peer roams. The engine was last
  // given port 1111 and is given 1111 again, so it must leave 2222 alone.
  ASSERT_EQ(shell("/usr/bin/wg set " + name + " peer " + other.PublicKey + " endpoint 10.201.0.3:2222"), 0);
  ASSERT_FALSE(eng.SyncPeers(n, {mine, other}));
  EXPECT_TRUE(contains(endpoints(), other.PublicKey + "\t10.201.0.3:2222")) << "the device's own endpoint was overwritten";
  // Now the given value itself changes, from 1111 to 3333, and this has to replace the device's
  // 2222.
  other.Endpoint = "10.201.0.3:3333";
  ASSERT_FALSE(eng.SyncPeers(n, {mine, other}));
  EXPECT_TRUE(contains(endpoints(), other.PublicKey + "\t10.201.0.3:3333")) << endpoints();
  EXPECT_TRUE(contains(shellOut("/usr/bin/wg show " + name + " allowed-ips"), other.PublicKey + "\t10.66.0.3/32"));
  ASSERT_FALSE(eng.SyncPeers(n, {mine}));
  EXPECT_FALSE(contains(endpoints(), other.PublicKey)) << "a removed peer stayed";
  // Removing the other peer must not disturb the tunnel to this one.
  EXPECT_TRUE(reaches(*a, "10.66.0.2"));

  eng.Down(n);
  EXPECT_FALSE(eng.IsUp(n));
  EXPECT_FALSE(contains(shellOut("ip -n " + a->name + " link"), name)) << "the interface outlived Down";
  EXPECT_FALSE(contains(shellOut("ip -n " + a->name + " -4 route"), "10.66.0.0/24"));
  EXPECT_NE(access(("/var/run/wireguard/" + name + ".sock").c_str(), F_OK), 0) << "the socket outlived Down";
}

TEST_F(TunnelNs, FailedUpLeavesNothing) {
  Inside in(*a);
  ASSERT_TRUE(in.ok());
  // A mesh route that is already there makes the interface configuration fail at its last step.
  ASSERT_EQ(shell("ip -n " + a->name + " route add 10.66.0.0/24 via 10.201.0.2"), 0);
  // Taken after the conflicting route went in, so that route is part of what has to remain.
  const std::string before = systemView(*a);
  // Counted before the engine exists, so its own threads would show up as extra.
  const int threads = threadCount();
  const std::string sockets = shellOut("ls /var/run/wireguard");
  userEngine eng;

  Network bad = makeNetwork(51820);
  bad.PrivateKey = "c2hvcnQ=";
  // Without a usable key Up must fail with the system unchanged; the second case below fails much
  // later.
  EXPECT_EQ(eng.Up(bad, "10.66.0.1", 24, "10.66.0.0/24", {}).message(), "bad key");
  EXPECT_EQ(systemView(*a), before);

  Network n = makeNetwork(51820);
  // The address and the link commands succeed and only the route command fails, so by then there
  // is a configured interface, and Up has to take it away again.
  Error err = eng.Up(n, "10.66.0.1", 24, "10.66.0.0/24", {peerFor(*peer, "10.66.0.2", "10.201.0.2:51999")});
  ASSERT_TRUE(err);
  const std::string ip = linuxnet::ipPath();
  // The number after "utun" is not known here, so the message is checked at its start and its end.
  EXPECT_EQ(err.message().rfind(ip + " -4 route add 10.66.0.0/24 dev utun", 0), 0u) << err.message();
  EXPECT_TRUE(hasSuffix(err.message(), ": RTNETLINK answers: File exists")) << err.message();
  EXPECT_FALSE(eng.IsUp(n));
  EXPECT_EQ(systemView(*a), before) << "a failed Up left something behind";
  EXPECT_TRUE(threadsSettleTo(threads)) << "a failed Up left a thread behind: " << threadCount() << ", " << threads
                                        << " before";
  EXPECT_EQ(shellOut("ls /var/run/wireguard"), sockets) << "a failed Up left its configuration socket";
}

// The engine's binary as a plain user, and with /dev/net/tun missing: the TUN driver's refusal
// comes back as the message that names the next step.
TEST(TunErrors, PermissionAndMissingDevice) {
  SKIP_WITHOUT_NETNS();
  TempDir dir;
  // The probe runs as user 65534 below, who must be able to pass through this directory.
  chmod(dir.path().c_str(), 0755);
  std::string probe = dir / "probe";
  // A copy, because the built program may lie under directories that user cannot enter.
  std::filesystem::copy_file(ENGINE_UP_PROBE, probe);
  chmod(probe.c_str(), 0755);
  const std::string links = shellOut("ip -o link show | cut -d' ' -f2");

  std::string out;
  // The exit status is ignored; the printed message is what counts.
  shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + probe, &out);
  EXPECT_EQ(out, "permission denied creating the network interface (run as root)\n");

  // With a mount namespace of its own, the empty file system hides /dev/net from this shell and
  // the probe alone, and it disappears with them.
  shell("/usr/bin/unshare -m /bin/sh -c 'mount -t tmpfs none /dev/net && exec " + probe + "'", &out);
  EXPECT_EQ(out,
            "the TUN device is unavailable (/dev/net/tun). Run 'modprobe tun', or ask your hosting provider to "
            "enable TUN/TAP\n");
  EXPECT_EQ(shellOut("ip -o link show | cut -d' ' -f2"), links);
}

// Exit routing through a real exit: namespace D runs the engine, X is the exit (wireguard-go,
// forwarding only what comes out of the tunnel, masquerading it), I is "the internet" with
// 198.51.100.20. D's LAN gateway is X, which drops D's plain traffic, so 198.51.100.20 answers
// D only through the tunnel. X also holds the exit's endpoint 192.0.2.1 and a "controller" at
// 203.0.113.10 on its loopback, both reached from D through the gateway.
class ExitNs : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NETNS();
    d = std::make_unique<Netns>("d");
    x = std::make_unique<Netns>("x");
    i = std::make_unique<Netns>("i");
    veth(*d, "vd", "10.202.1.2/24", *x, "vxd", "10.202.1.1/24");
    veth(*x, "vxi", "10.202.2.1/24", *i, "vi", "10.202.2.2/24");
    ASSERT_EQ(shell("ip -n " + d->name + " route add default via 10.202.1.1"), 0);
    ASSERT_EQ(shell("ip -n " + x->name + " route add default via 10.202.2.2"), 0);
    ASSERT_EQ(shell("ip -n " + x->name + " addr add 192.0.2.1/32 dev lo"), 0);
    ASSERT_EQ(shell("ip -n " + x->name + " addr add 203.0.113.10/32 dev lo"), 0);
    ASSERT_EQ(shell("ip -n " + i->name + " addr add 198.51.100.20/32 dev lo"), 0);
    ASSERT_EQ(shell(x->exec("sysctl -q -w net.ipv4.ip_forward=1")), 0);
    exit = std::make_unique<WgPeer>(*x, "tvg" + uniqueTag() + "x", 51820, "10.66.0.1/24");
    ASSERT_TRUE(exit->ready());
    echoX = std::make_unique<EchoServer>(*x);
    echoI = std::make_unique<EchoServer>(*i);
    std::string nft = "table ip tvexit {\n"
                      " chain tvforward {\n  type filter hook forward priority 0; policy drop;\n"
                      "  iifname \"" + exit->ifname + "\" accept\n  ct state established,related accept\n }\n"
                      " chain tvpost {\n  type nat hook postrouting priority 100;\n  oifname \"vxi\" masquerade\n }\n}\n";
    writeFile(dir / "exit.nft", nft);
    std::string out;
    ASSERT_EQ(shell(x->exec("/usr/sbin/nft -f " + (dir / "exit.nft")), &out), 0) << out;

    in = std::make_unique<Inside>(*d);
    ASSERT_TRUE(in->ok());
    eng = std::make_unique<userEngine>();
    ASSERT_EQ(exit->wg("set " + exit->ifname + " peer " + pubOf(n) + " allowed-ips 10.66.0.2/32"), 0);
    Peer p = peerFor(*exit, "10.66.0.1", "192.0.2.1:51820");
    p.AllowDefault = true;
    ASSERT_FALSE(eng->Up(n, "10.66.0.2", 24, "10.66.0.0/24", {p}));
    name = eng->get(n)->name;
    ASSERT_TRUE(reaches(*d, "10.66.0.1"));
    // The state to return to when exit routing goes off: the tunnel is up, so its mesh route is
    // included.
    baseline = routes();
  }
  void TearDown() override {
    // The engine goes first, while the thread is still in D, so its clean-up commands act on the
    // right namespace. Then the thread leaves, and only after that are the namespaces deleted.
    eng.reset();
    in.reset();
    echoI.reset();
    echoX.reset();
    exit.reset();
    i.reset();
    x.reset();
    d.reset();
  }
  std::string routes() { return shellOut("ip -n " + d->name + " -4 route"); }
  bool reachesInternet() {
    std::string out;
    // Failing is an expected answer here, so the waits are short: two seconds to connect, five in
    // all. A failed connection leaves the output empty.
    shell("printf x | " + d->exec("timeout 5 /usr/bin/socat -T 2 - TCP:198.51.100.20:7777,connect-timeout=2"), &out);
    return out == "x";
  }

  TempDir dir;
  std::unique_ptr<Netns> d, x, i;
  std::unique_ptr<WgPeer> exit;
  std::unique_ptr<EchoServer> echoX, echoI;
  std::unique_ptr<Inside> in;
  std::unique_ptr<userEngine> eng;
  // Made together with the fixture, before SetUp, which registers its public key with the exit.
  Network n = makeNetwork(51821);
  std::string name, baseline;
};

TEST_F(ExitNs, RouteThroughTheExitAndBack) {
  EXPECT_FALSE(reachesInternet()) << "the direct path must not reach the internet in this set-up";
  ASSERT_FALSE(eng->Route(n, true, "192.0.2.1:51820", {"203.0.113.10"}));
  std::string r = routes();
  for (const std::string& want : {"0.0.0.0/1 dev " + name, "128.0.0.0/1 dev " + name,
                                  std::string("192.0.2.1 via 10.202.1.1 dev vd"),
                                  std::string("203.0.113.10 via 10.202.1.1 dev vd")})
    EXPECT_TRUE(contains(r, want)) << want << " missing from\n" << r;
  EXPECT_TRUE(reaches(*d, "198.51.100.20")) << "no way to the internet through the exit";
  // Asks the kernel which way it would choose, so an answer arriving by some other path cannot
  // pass for the tunnel.
  EXPECT_TRUE(contains(shellOut(d->exec("ip -4 route get 198.51.100.20")), "dev " + name));
  EXPECT_TRUE(reaches(*d, "203.0.113.10")) << "the pinned controller is unreachable";
  EXPECT_TRUE(contains(shellOut(d->exec("ip -4 route get 203.0.113.10")), "dev vd"));

  // Refresh takes the routes down and keeps the tunnel; the next Route puts them back.
  eng->Refresh(n);
  EXPECT_EQ(routes(), baseline);
  EXPECT_TRUE(reaches(*d, "10.66.0.1"));
  ASSERT_FALSE(eng->Route(n, true, "192.0.2.1:51820", {"203.0.113.10"}));
  EXPECT_TRUE(reaches(*d, "198.51.100.20"));

  ASSERT_FALSE(eng->Route(n, false, "", {}));
  EXPECT_EQ(routes(), baseline) << "use-exit off left routes behind";
  EXPECT_FALSE(reachesInternet());

  ASSERT_FALSE(eng->Route(n, true, "192.0.2.1:51820", {"203.0.113.10"}));
  // Exit routing is still on here, so Down has to remove those routes as well as the tunnel.
  eng->Down(n);
  std::string after = routes();
  // The baseline cannot be used for this check: it contains the mesh route, which goes away with
  // the interface.
  EXPECT_FALSE(contains(after, name)) << after;
  EXPECT_FALSE(contains(after, "192.0.2.1")) << after;
  EXPECT_FALSE(contains(after, "203.0.113.10")) << after;
}

TEST_F(ExitNs, FailuresRollBackCompletely) {
  const std::string ip = linuxnet::ipPath();
  struct Case {
    const char* name;
    std::string arrange;  // a route that makes the call fail, kept for the comparison
    std::vector<std::string> pins;
    std::string err;  // prefix of the message
  };
  const Case cases[] = {
      {"pin inside the mesh", "", {"203.0.113.10", "10.66.0.9"}, "refusing to route 10.66.0.9 through the tunnel itself"},
      {"lookup fails", "unreachable 198.18.0.0/15", {"203.0.113.10", "198.18.0.1"},
       "route lookup for 198.18.0.1 failed: RTNETLINK answers: "},
      {"second split route taken", "128.0.0.0/1 via 10.202.1.1", {"203.0.113.10"},
       ip + " -4 route add 128.0.0.0/1 dev " + name + ": RTNETLINK answers: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange.empty()) {
      ASSERT_EQ(shell("ip -n " + d->name + " route add " + c.arrange), 0);
    }
    // Taken after the arranged route went in, which is not the engine's to remove.
    const std::string before = systemView(*d);
    Error err = eng->Route(n, true, "192.0.2.1:51820", c.pins);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    EXPECT_EQ(systemView(*d), before) << "a failed Route left routes behind";
    // The engine's own record has to agree with the system, not only the routing table.
    EXPECT_FALSE(test::stateOf(*eng->get(n)).routed);
    if (!c.arrange.empty()) {
      // Without this the next case would start with the old obstacle and could fail for the wrong
      // reason.
      ASSERT_EQ(shell("ip -n " + d->name + " route del " + c.arrange), 0);
    }
  }
  EXPECT_EQ(routes(), baseline);
  ASSERT_FALSE(eng->Route(n, true, "192.0.2.1:51820", {"203.0.113.10"})) << "routing works after the failures";
  EXPECT_TRUE(reaches(*d, "198.51.100.20"));
}

}  // namespace
}  // namespace tavrin
