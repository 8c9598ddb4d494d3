// Whole daemons with real tunnels: each device is a tavrin daemon running as root in a network
// namespace of its own, joined through the scriptable controller, which each daemon reaches on
// its own loopback. Checked from the outside: status, the interfaces and routes of the
// namespaces, `wg show`, and TCP between the namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/iface.h"
#include "support/netns_wg.h"
#include "ns_daemon.h"
#include "store/state.h"
#include "support/fake_controller.h"
#include "util/json.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

bool okWithDirectPeer(const NsDaemon& d) {
  Json n = d.network();
  if (!n.is_object() || n.value("status", "") != "OK" || !n["peers"].is_array() || n["peers"].size() != 1)
    return false;
  return n["peers"][0].value("direct", false);
}

// count bytes through the far end's echo server, back and forth.
bool transfers(const Netns& from, const std::string& addr, int bytes) {
  std::string out;
  shell("head -c " + std::to_string(bytes) + " /dev/urandom | " +
            from.exec("timeout 20 /usr/bin/socat -t 5 -T 10 - TCP:" + addr + ":" +
                      std::to_string(EchoServer::kPort) + ",connect-timeout=3") +
            " | wc -c",
        &out);
  return out == std::to_string(bytes) + "\n";
}

// Devices alpha (namespace A, LAN 10.203.0.1) and beta (B, 10.203.0.2). The controller runs in
// this process inside A and listens on A's LAN address; beta reaches it through a forwarder.
// B holds a spare TUN interface so that beta's tunnel gets another name (utun1) than alpha's
// (utun0): the two configuration sockets then do not collide in /var/run/wireguard.
class DaemonMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    a = std::make_unique<Netns>("A");
    b = std::make_unique<Netns>("B");
    veth(*a, "va", "10.203.0.1/24", *b, "vb", "10.203.0.2/24");
    ASSERT_EQ(shell("ip -n " + a->name + " route add default via 10.203.0.2"), 0);
    ASSERT_EQ(shell("ip -n " + b->name + " route add default via 10.203.0.1"), 0);
    ASSERT_EQ(shell("ip -n " + b->name + " tuntap add dev utun0 mode tun"), 0);
    auto c = controllerOn(*a, "0.0.0.0:7000");
    ASSERT_TRUE(c.ok()) << c.error().message();
    ctl = std::move(*c);
    ctl->setNetwork(kNet, meshNetwork({{"interval", 3}}));
    fwd = forwarder(*b, "10.203.0.1:7000", dir);
    echoA = std::make_unique<EchoServer>(*a);
    echoB = std::make_unique<EchoServer>(*b);
    alpha = std::make_unique<NsDaemon>(*a);
    beta = std::make_unique<NsDaemon>(*b);
  }
  void TearDown() override {
    alpha.reset();
    beta.reset();
    echoA.reset();
    echoB.reset();
    fwd.reset();
    if (ctl) ctl->stop();
    ctl.reset();
    b.reset();
    a.reset();
  }
  void bothUp() {
    ASSERT_TRUE(alpha->start());
    ASSERT_TRUE(beta->start());
    ASSERT_TRUE(alpha->join("alpha"));
    ASSERT_TRUE(beta->join("beta"));
    ASSERT_TRUE(eventually([&] { return okWithDirectPeer(*alpha) && okWithDirectPeer(*beta); }, seconds(30)))
        << alpha->network().dump() << "\n" << beta->network().dump() << "\n" << alpha->log() << beta->log();
  }
  std::string keyOf(const std::string& name) { return memberKey(*ctl, kNet, name); }
  std::string wgShow(const std::string& iface, const std::string& what) {
    return shellOut("/usr/bin/wg show " + iface + " " + what);
  }

  TempDir dir;
  std::unique_ptr<Netns> a, b;
  std::unique_ptr<FakeController> ctl;
  std::unique_ptr<Background> fwd;
  std::unique_ptr<EchoServer> echoA, echoB;
  std::unique_ptr<NsDaemon> alpha, beta;
};

TEST_F(DaemonMesh, TunnelsFollowTheConfigurationAndLeave) {
  bothUp();
  const std::string alphaIP = alpha->field("ip"), betaIP = beta->field("ip");
  std::string peers = alpha->cli({"peers"}).out;
  EXPECT_TRUE(contains(peers, "beta") && contains(peers, "UP")) << peers;
  EXPECT_TRUE(transfers(*a, betaIP, 1 << 20)) << "1 MiB through the tunnel";
  EXPECT_TRUE(reaches(*b, alphaIP));
  EXPECT_TRUE(contains(shellOut("ip -n " + a->name + " -4 addr show dev utun0"), "inet " + alphaIP + "/24"));

  // An endpoint changed by the controller reaches the device at the next sync.
  const std::string betaKey = keyOf("beta"), alphaKey = keyOf("alpha");
  FakeDevice moved;
  moved.peer = {{"endpoint", "10.203.0.2:9"}};
  ctl->setDevice(kNet, betaKey, moved);
  EXPECT_TRUE(eventually([&] { return contains(wgShow("utun0", "endpoints"), betaKey + "\t10.203.0.2:9"); }, seconds(15)))
      << wgShow("utun0", "endpoints");
  ctl->setDevice(kNet, betaKey, FakeDevice{});
  EXPECT_TRUE(eventually([&] { return !contains(wgShow("utun0", "endpoints"), "10.203.0.2:9"); }, seconds(15)));
  EXPECT_TRUE(reaches(*a, betaIP));

  // A new mesh address brings a new tunnel with that address; the peer follows.
  FakeDevice renumbered;
  renumbered.ip = "10.77.0.50";
  ctl->setDevice(kNet, alphaKey, renumbered);
  EXPECT_TRUE(eventually([&] {
    std::string addrs = shellOut("ip -n " + a->name + " -4 -o addr");
    return alpha->field("ip") == "10.77.0.50" && contains(addrs, "inet 10.77.0.50/24") &&
           !contains(addrs, "inet " + alphaIP + "/");
  }, seconds(15))) << shellOut("ip -n " + a->name + " -4 -o addr");
  EXPECT_TRUE(eventually([&] { return reaches(*b, "10.77.0.50"); }, seconds(15)));

  // A peer the controller drops is removed from the tunnel; the dropped device's own tunnel
  // goes away.
  ctl->removeMember(kNet, betaKey);
  EXPECT_TRUE(eventually([&] { return wgShow("utun0", "peers").empty(); }, seconds(15))) << wgShow("utun0", "peers");
  EXPECT_TRUE(eventually([&] { return !contains(links(*b), "utun1"); }, seconds(15))) << links(*b);

  // leave takes the interface and its routes away.
  ASSERT_EQ(alpha->cli({"leave", kNet}).status, 0);
  EXPECT_FALSE(contains(links(*a), "utun")) << links(*a);
  EXPECT_FALSE(contains(routes(*a), "10.77.0.")) << routes(*a);
}

// A range written with host bits set still comes up, and a peer that validation must drop (an
// IPv4 endpoint in brackets) is dropped alone: the network is "OK" and the good peer is in the
// tunnel.
TEST_F(DaemonMesh, OddRangeAndOneBadPeerStillComeUp) {
  const std::string badKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  const std::string goodKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  Json peers = Json::array({
      Json{{"name", "brk"}, {"public_key", badKey}, {"ip", "172.16.0.20"}, {"endpoint", "[198.51.100.9]:51820"}},
      Json{{"name", "good"}, {"public_key", goodKey}, {"ip", "172.16.0.21"}, {"endpoint", "198.51.100.10:51820"}},
  });
  FakeNetwork net = meshNetwork({{"interval", 3}, {"peers", peers}});
  net.cidr = "172.16.0.0/11";
  net.derivePeers = false;
  ctl->setNetwork(kNet, net);
  ASSERT_TRUE(alpha->start());
  ASSERT_TRUE(alpha->join("alpha"));
  EXPECT_TRUE(eventually([&] { return alpha->field("status") == "OK"; }, seconds(15)))
      << alpha->network().dump() << alpha->log();
  EXPECT_TRUE(contains(routes(*a), "172.0.0.0/11 dev utun0")) << routes(*a);
  EXPECT_EQ(wgShow("utun0", "peers"), goodKey + "\n");
}

TEST_F(DaemonMesh, CachedConfigurationWhenTheControllerIsGone) {
  bothUp();
  const std::string alphaIP = alpha->field("ip"), betaIP = beta->field("ip");
  EXPECT_EQ(beta->stop(), 0);
  EXPECT_FALSE(contains(links(*b), "utun1")) << "SIGTERM left the interface";
  fwd.reset();  // the controller is now out of beta's reach
  ASSERT_TRUE(beta->start());
  EXPECT_TRUE(eventually([&] { return beta->field("status") == "CONTROLLER_UNREACHABLE"; }, seconds(15)))
      << beta->network().dump();
  EXPECT_TRUE(contains(shellOut("ip -n " + b->name + " -4 addr show dev utun1"), "inet " + betaIP + "/24"));
  EXPECT_TRUE(eventually([&] { return reaches(*b, alphaIP); }, seconds(15))) << "the cached tunnel does not carry";
  EXPECT_EQ(alpha->stop(), 0);
  EXPECT_EQ(beta->stop(), 0);
  EXPECT_FALSE(contains(links(*a), "utun"));
  EXPECT_FALSE(contains(links(*b), "utun1"));
}

TEST_F(DaemonMesh, FailuresShowAndLeaveNothing) {
  // A route in the way: the failing command and its output are the network's error.
  ASSERT_EQ(shell("ip -n " + a->name + " route add 10.77.0.0/24 via 10.203.0.2"), 0);
  const std::string before = links(*a) + routes(*a);
  ASSERT_TRUE(alpha->start());
  ASSERT_TRUE(alpha->join("alpha"));
  const std::string want = linuxnet::ipPath() + " -4 route add 10.77.0.0/24 dev utun0: RTNETLINK answers: File exists";
  EXPECT_TRUE(eventually([&] { return alpha->field("status") == "ERROR" && alpha->field("error") == want; },
                         seconds(15)))
      << alpha->network().dump();
  // Each sync tries again, so compare between attempts.
  EXPECT_TRUE(eventually([&] { return links(*a) + routes(*a) == before; }, seconds(10)))
      << "a failed tunnel left something behind:\n" << links(*a) << routes(*a);
  ASSERT_EQ(shell("ip -n " + a->name + " route del 10.77.0.0/24 via 10.203.0.2"), 0);
  EXPECT_TRUE(eventually([&] { return alpha->field("status") == "OK"; }, seconds(15))) << alpha->network().dump();
  EXPECT_TRUE(contains(links(*a), "utun0"));

  // A daemon without root cannot make the interface, and says what to do.
  NsDaemon user(*b, true);
  ASSERT_TRUE(user.start()) << user.log();
  const std::string linksB = links(*b);
  ASSERT_TRUE(user.join("gamma"));
  EXPECT_TRUE(eventually([&] {
    return user.field("status") == "ERROR" &&
           user.field("error") == "permission denied creating the network interface (run as root)";
  }, seconds(15))) << user.network().dump();
  EXPECT_EQ(links(*b), linksB);
}

// Exit routing with a real exit. D runs the daemon; X is the exit (wireguard-go forwarding only
// what comes out of its tunnel, masquerading it) and D's LAN gateway, which drops D's plain
// traffic; I is "the internet" with 198.51.100.20. The controller runs in X and lists the exit
// as a peer that offers itself; D reaches the controller on its loopback through a forwarder.
class DaemonExit : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    row = std::make_unique<NsRow>("DXI", 204);
    ASSERT_EQ(row->failed, "");
    d = &row->near;
    x = &row->mid;
    i = &row->far;
    for (const std::string& cmd :
         {"ip -n " + x->name + " addr add 192.0.2.1/32 dev lo", x->exec("sysctl -q -w net.ipv4.ip_forward=1")})
      ASSERT_EQ(shell(cmd), 0) << cmd;
    exit = std::make_unique<WgPeer>(*x, "tvg" + uniqueTag() + "e", 51820, "10.77.0.200/24");
    ASSERT_TRUE(exit->ready());
    writeFile(dir / "exit.nft", "table ip tvexit {\n chain tvforward {\n  type filter hook forward priority 0; policy drop;\n"
                                "  iifname \"" + exit->ifname + "\" accept\n  ct state established,related accept\n }\n"
                                " chain tvpost {\n  type nat hook postrouting priority 100;\n  oifname \"vxi\" masquerade\n }\n}\n");
    ASSERT_EQ(shell(x->exec("/usr/sbin/nft -f " + (dir / "exit.nft"))), 0);
    auto c = controllerOn(*x, "10.204.1.1:7000");
    ASSERT_TRUE(c.ok()) << c.error().message();
    ctl = std::move(*c);
    exitID = deviceID(exit->pub);
    exitPeer = {{"name", "exit"},         {"public_key", exit->pub}, {"ip", "10.77.0.200"},
                     {"endpoint", "192.0.2.1:51820"}, {"online", true},  {"device_id", exitID},
                     {"exit_node", true},      {"proxy", false},          {"os", "linux"}};
    ctl->setNetwork(kNet, meshNetwork({{"interval", 3}, {"peers", Json::array({exitPeer})}}));
    fwd = forwarder(*d, "10.204.1.1:7000", dir);
    echo = std::make_unique<EchoServer>(*i);
    dev = std::make_unique<NsDaemon>(*d);
    ASSERT_TRUE(dev->start());
    ASSERT_TRUE(dev->join("device"));
    ASSERT_TRUE(eventually([&] { return dev->field("status") == "OK"; }, seconds(15))) << dev->network().dump();
    devIP = dev->field("ip");
    ASSERT_EQ(exit->wg("set " + exit->ifname + " peer " + ctl->members(kNet)[0].publicKey + " allowed-ips " + devIP +
                       "/32"),
              0);
    baseline = routes(*d);
  }
  void TearDown() override {
    dev.reset();
    echo.reset();
    fwd.reset();
    if (ctl) ctl->stop();
    ctl.reset();
    exit.reset();
    row.reset();
  }
  bool internet() { return transfers(*d, kInternet, 100000); }
  bool exitState(const std::string& want) {
    return eventually([&] { return dev->field("exit_state") == want; }, seconds(15));
  }

  TempDir dir;
  std::unique_ptr<NsRow> row;
  const Netns *d = nullptr, *x = nullptr, *i = nullptr;
  std::unique_ptr<WgPeer> exit;
  std::unique_ptr<FakeController> ctl;
  std::unique_ptr<Background> fwd;
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<NsDaemon> dev;
  std::string exitID, devIP, baseline;
  Json exitPeer;
};

TEST_F(DaemonExit, UseExitAndBackWithRollback) {
  EXPECT_FALSE(internet()) << "the direct path must not reach the internet in this set-up";
  ASSERT_EQ(dev->cli({"use-exit", kNet, exitID}).status, 0);
  ASSERT_TRUE(exitState("active")) << dev->network().dump();
  std::string r = routes(*d);
  for (const char* want : {"0.0.0.0/1 dev utun0", "128.0.0.0/1 dev utun0", "192.0.2.1 via 10.204.1.1 dev vd",
                                  "127.0.0.1 dev lo"})
    EXPECT_TRUE(contains(r, want)) << want << " missing from\n" << r;
  EXPECT_TRUE(internet()) << "no way to the internet through the exit";
  EXPECT_EQ(dev->field("exit_effective"), exitID);

  ASSERT_EQ(dev->cli({"use-exit", kNet, "off"}).status, 0);
  EXPECT_TRUE(eventually([&] { return routes(*d) == baseline; }, seconds(15))) << routes(*d);
  EXPECT_EQ(dev->field("exit_state"), "");
  EXPECT_FALSE(internet());

  // The second split route is taken: nothing of the attempt stays, and the next sync retries.
  ASSERT_EQ(shell("ip -n " + d->name + " route add 128.0.0.0/1 via 10.204.1.1"), 0);
  const std::string blocked = routes(*d);
  ASSERT_EQ(dev->cli({"use-exit", kNet, exitID}).status, 0);
  ASSERT_TRUE(exitState("error")) << dev->network().dump();
  EXPECT_TRUE(contains(dev->field("error"), "128.0.0.0/1 dev utun0: RTNETLINK answers: File exists"))
      << dev->field("error");
  EXPECT_TRUE(eventually([&] { return routes(*d) == blocked; }, seconds(10))) << routes(*d);
  ASSERT_EQ(shell("ip -n " + d->name + " route del 128.0.0.0/1 via 10.204.1.1"), 0);
  ASSERT_TRUE(exitState("active")) << dev->network().dump();
  EXPECT_TRUE(internet());

  ASSERT_EQ(dev->cli({"leave", kNet}).status, 0);
  r = routes(*d);
  EXPECT_FALSE(contains(r, "utun") || contains(r, "192.0.2.1") || contains(r, "127.0.0.1")) << r;
  EXPECT_FALSE(contains(links(*d), "utun"));
}

// A daemon killed with an exit active leaves the host routes of the exit's endpoint and of the
// controller behind (its split routes go with its interface). The next start removes them even
// when it does not use that exit again, and starts cleanly when they are already gone.
TEST_F(DaemonExit, HostRoutesOfAKilledDaemonGoAtTheNextStart) {
  const std::string pinnedExit = "192.0.2.1 via " + row->midIP + " dev vd", pinnedCtl = "127.0.0.1 dev lo";
  auto pinned = [&] {
    std::string r = routes(*d);
    return contains(r, pinnedExit) && contains(r, pinnedCtl);
  };
  auto killed = [&] {
    return dev->kill() && eventually([&] { return !contains(links(*d), "utun"); }, seconds(10));
  };
  ASSERT_EQ(dev->cli({"use-exit", kNet, exitID}).status, 0);
  ASSERT_TRUE(exitState("active")) << dev->network().dump();
  ASSERT_TRUE(pinned()) << routes(*d);

  // Gone already (someone took them down by hand): the start finds nothing to complain about.
  const std::string record = dev->statePath().substr(0, dev->statePath().rfind('/')) + "/host-routes";
  ASSERT_TRUE(killed()) << links(*d);
  ASSERT_TRUE(contains(readFile(record), "192.0.2.1 ")) << readFile(record);
  ASSERT_EQ(shell("ip -n " + d->name + " route del 192.0.2.1/32"), 0);
  ASSERT_EQ(shell("ip -n " + d->name + " route del 127.0.0.1/32"), 0);
  ASSERT_TRUE(dev->start()) << dev->log();
  ASSERT_TRUE(exitState("active")) << dev->network().dump();
  EXPECT_TRUE(pinned()) << routes(*d);
  EXPECT_FALSE(contains(dev->log(), "route record")) << dev->log();

  // Still in place, and the exit went away while the device was down.
  ASSERT_TRUE(killed()) << links(*d);
  ASSERT_TRUE(pinned()) << routes(*d);
  ctl->setNetwork(kNet, meshNetwork({{"interval", 3}}));
  ASSERT_TRUE(dev->start()) << dev->log();
  std::string r = routes(*d);
  EXPECT_FALSE(contains(r, "192.0.2.1") || contains(r, "127.0.0.1")) << r;
  ASSERT_TRUE(eventually([&] { return dev->field("status") == "OK"; }, seconds(15))) << dev->network().dump();
  EXPECT_TRUE(eventually([&] { return routes(*d) == baseline; }, seconds(15))) << routes(*d);

  ASSERT_EQ(dev->cli({"use-exit", kNet, "off"}).status, 0);
  ASSERT_EQ(dev->cli({"leave", kNet}).status, 0);
  r = routes(*d);
  EXPECT_FALSE(contains(r, "utun") || contains(r, "192.0.2.1") || contains(r, "127.0.0.1")) << r;
  EXPECT_NE(access(record.c_str(), F_OK), 0) << "no routes, no record";

  // A record that is not one is ignored with a warning, and the daemon runs.
  ASSERT_EQ(dev->stop(), 0);
  writeFile(record, "tavrin host routes 1\n192.0.2.1 10.204.1.1 vd; reboot\n");
  ASSERT_EQ(chmod(record.c_str(), 0600), 0);
  ASSERT_TRUE(dev->start()) << dev->log();
  EXPECT_TRUE(contains(dev->log(), "ignoring the route record " + record)) << dev->log();
  EXPECT_NE(access(record.c_str(), F_OK), 0);
}

// The LAN address is the one under the exit: switching the exit on is no change of LAN (no
// refresh tearing the new exit routes down and up again), and the address reported stays the
// outside one; a real move of the outside address with the exit active is seen and reported.
TEST_F(DaemonExit, LanAddressStaysUnderTheExitAndFollowsRealMoves) {
  // A long interval: from here on only a refresh or a command makes the device sync.
  ctl->setNetwork(kNet, meshNetwork({{"interval", 60}, {"peers", Json::array({exitPeer})}}));
  auto member = [&] { return ctl->members(kNet).at(0); };
  const int before = member().syncs;
  ASSERT_TRUE(eventually([&] { return member().syncs > before; }, seconds(10)));
  EXPECT_EQ(member().lanIP, row->nearIP);

  ASSERT_EQ(dev->cli({"use-exit", kNet, exitID}).status, 0);
  ASSERT_TRUE(exitState("active")) << dev->network().dump();
  const int activated = member().syncs;
  std::this_thread::sleep_for(seconds(7));  // three passes of the sync loop
  EXPECT_EQ(member().syncs, activated) << "the device synced again after the exit came up\n" << dev->log();
  EXPECT_EQ(member().lanIP, row->nearIP);
  EXPECT_EQ(dev->field("exit_state"), "active");

  // The outside interface moves to another address of its subnet.
  const std::string moved = "10.204.1.3";
  for (const std::string& cmd : {d->exec("sysctl -q -w net.ipv4.conf.vd.promote_secondaries=1"),
                                 "ip -n " + d->name + " addr add " + moved + "/24 dev vd",
                                 "ip -n " + d->name + " addr del " + row->nearIP + "/24 dev vd"})
    ASSERT_EQ(shell(cmd), 0) << cmd;
  EXPECT_TRUE(eventually([&] { return member().lanIP == moved; }, seconds(15)))
      << "the move was not reported: " << member().lanIP << " after " << member().syncs << " syncs\n"
      << dev->network().dump() << "\n" << routes(*d) << dev->log();
  ASSERT_TRUE(exitState("active")) << dev->network().dump();
  EXPECT_TRUE(eventually([&] { return internet(); }, seconds(15))) << routes(*d);
}

}  // namespace
}  // namespace tavrin
