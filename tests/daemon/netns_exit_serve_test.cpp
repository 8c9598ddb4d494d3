// A tavrin daemon serving as the internet exit of another: two daemons in a row of namespaces,
// alpha (near) uses beta (mid) as its exit, and far plays the internet. Checked from the
// outside: the address the internet sees, beta's nftables tables and IPv4 forwarding switch,
// alpha's routes, and what IPv6 does around the exit.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/iface.h"
#include "engine/route.h"
#include "ns_daemon.h"
#include "store/state.h"
#include "support/fake_controller.h"
#include "support/netns_wg.h"
#include "util/json.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

constexpr int kNetNo = 205;
const std::string kFar6 = "2001:db8:ff::20";  // the internet's IPv6 address: inside 2000::/3
// near's address as socat in far prints it.
const std::string kNear6Seen = "[fd00:0001:0000:0000:0000:0000:0000:0002]";
constexpr int kWhoPort = 8080;                // far answers each connection with its peer address
constexpr int kWho6Port = 8081;

std::string lines(const std::string& text, const std::string& part) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (contains(line, part)) out += line + "\n";
  }
  return out;
}

class ExitServe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (linuxnet::nftPath().empty()) GTEST_SKIP() << "needs nft";
    row = std::make_unique<NsRow>("NEX", kNetNo);
    ASSERT_EQ(row->failed, "");
    n = &row->near;
    m = &row->mid;
    f = &row->far;
    outside = "10." + std::to_string(kNetNo) + ".2.1";
    // IPv6 over the same links: near's global IPv6 goes by its default route through mid.
    for (const std::string& cmd : {
             "ip -n " + n->name + " -6 addr add fd00:1::2/64 dev vn nodad",
             "ip -n " + m->name + " -6 addr add fd00:1::1/64 dev ven nodad",
             "ip -n " + m->name + " -6 addr add fd00:2::1/64 dev vex nodad",
             "ip -n " + f->name + " -6 addr add fd00:2::2/64 dev vx nodad",
             "ip -n " + f->name + " -6 addr add " + kFar6 + "/128 dev lo",
             "ip -n " + n->name + " -6 route add default via fd00:1::1",
             "ip -n " + m->name + " -6 route add default via fd00:2::2",
             "ip -n " + f->name + " -6 route add default via fd00:2::1",
             m->exec("sysctl -q -w net.ipv6.conf.all.forwarding=1"),
             // beta's tunnel is utun1: alpha's utun0 owns the configuration socket of that name.
             "ip -n " + m->name + " tuntap add dev utun0 mode tun",
             // Someone else's table, which serving must leave exactly as it is.
             m->exec("/usr/sbin/nft add table ip keepme"),
             m->exec("/usr/sbin/nft 'add chain ip keepme keep { type filter hook forward priority 10; policy accept; }'"),
             m->exec("/usr/sbin/nft add rule ip keepme keep counter"),
         })
      ASSERT_EQ(shell(cmd), 0) << cmd;
    foreign = keepme();
    who = std::make_unique<Background>(
        "/usr/bin/ip",
        std::vector<std::string>{"netns", "exec", f->name, "/usr/bin/socat",
                                 "TCP-LISTEN:" + std::to_string(kWhoPort) + ",fork,reuseaddr",
                                 "SYSTEM:echo $SOCAT_PEERADDR"},
        Env{}, dir / "who", dir / "who-err");
    who6 = std::make_unique<Background>(
        "/usr/bin/ip",
        std::vector<std::string>{"netns", "exec", f->name, "/usr/bin/socat",
                                 "TCP6-LISTEN:" + std::to_string(kWho6Port) + ",fork,reuseaddr",
                                 "SYSTEM:echo $SOCAT_PEERADDR"},
        Env{}, dir / "who6", dir / "who6-err");
    auto c = controllerOn(*m, "0.0.0.0:7000");
    ASSERT_TRUE(c.ok()) << c.error().message();
    ctl = std::move(*c);
    ctl->setNetwork(kNet, meshNetwork({{"interval", 2}}));
    fwd = forwarder(*n, row->midIP + ":7000", dir);
    alpha = std::make_unique<NsDaemon>(*n);
    beta = std::make_unique<NsDaemon>(*m);
    ASSERT_EQ(forwarding(), "0");
    ASSERT_TRUE(eventually([&] { return seen(kFar6, kWho6Port) == kNear6Seen; }, seconds(10)))
        << "near does not reach far over IPv6 directly";
  }
  void TearDown() override {
    alpha.reset();
    beta.reset();
    fwd.reset();
    if (ctl) ctl->stop();
    ctl.reset();
    who.reset();
    who6.reset();
    row.reset();
  }

  // Both devices up and "OK", beta offering itself; alpha's chosen exit is not yet approved.
  void bothUp(bool hideNft = false) {
    if (hideNft) beta->hide(linuxnet::nftPath());
    ASSERT_TRUE(alpha->start());
    ASSERT_TRUE(beta->start()) << beta->log();
    ASSERT_TRUE(alpha->join("alpha"));
    ASSERT_TRUE(beta->join("beta"));
    ASSERT_TRUE(eventually([&] { return alpha->field("status") == "OK" && beta->field("status") == "OK"; }, seconds(20)))
        << alpha->network().dump() << "\n" << beta->network().dump();
    betaKey = memberKey(*ctl, kNet, "beta");
    betaID = deviceID(betaKey);
    ASSERT_EQ(beta->cli({"exit-node", kNet, "on"}).status, 0);
    ASSERT_TRUE(eventually([&] { return beta->field("exit_offer_state") == "waiting"; }, seconds(10)))
        << beta->network().dump();
    ASSERT_TRUE(eventually([&] { return offered(); }, seconds(10)));
  }
  bool offered() {
    for (const auto& mem : ctl->members(kNet))
      if (mem.publicKey == betaKey) return mem.exitOffered;
    return false;
  }
  // The controller asks beta to serve (or no longer), as an owner's approval does.
  void approve(bool on) {
    FakeDevice d;
    if (on) d.sync = {{"exit_node", true}};
    ctl->setDevice(kNet, betaKey, d);
  }
  bool offerState(const std::string& want) {
    return eventually([&] { return beta->field("exit_offer_state") == want; }, seconds(15));
  }
  bool exitState(const std::string& want) {
    return eventually([&] { return alpha->field("exit_state") == want; }, seconds(15));
  }
  // A server in the namespace that answers each connection on port with its peer's address.
  std::unique_ptr<Background> whoServer(const Netns& ns, int port) {
    const std::string tag = ns.name + "-" + std::to_string(port);
    return std::make_unique<Background>(
        "/usr/bin/ip",
        std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/socat",
                                 "TCP-LISTEN:" + std::to_string(port) + ",fork,reuseaddr", "SYSTEM:echo $SOCAT_PEERADDR"},
        Env{}, dir / tag, dir / (tag + "-err"));
  }
  // What the server at addr says the connection from near (or from) came from, or "" when none
  // got through.
  std::string seen(const std::string& addr, int port, std::string* err = nullptr, const Netns* from = nullptr) {
    std::string target = contains(addr, ":") ? "TCP6:[" + addr + "]" : "TCP:" + addr;
    RunResult r = run("/usr/bin/ip", {"netns", "exec", (from ? from : n)->name, "/usr/bin/timeout", "10", "/usr/bin/socat", "-T", "5", "-",
                                      target + ":" + std::to_string(port) + ",connect-timeout=3"},
                      Env{}, seconds(20));
    if (err) *err = r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string tables() { return shellOut(m->exec("/usr/sbin/nft list tables")); }
  std::string ours() { return lines(tables(), "tavrin-"); }
  std::string keepme() { return shellOut(m->exec("/usr/sbin/nft list table ip keepme") + " | grep -v counter"); }
  std::string forwarding() {
    std::string v = shellOut(m->exec("cat /proc/sys/net/ipv4/ip_forward"));
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  std::string routes6(const Netns& ns) { return shellOut("ip -n " + ns.name + " -6 route"); }

  TempDir dir;
  std::unique_ptr<NsRow> row;
  const Netns *n = nullptr, *m = nullptr, *f = nullptr;
  std::string outside, foreign, betaKey, betaID;
  std::unique_ptr<Background> who, who6, fwd;
  std::unique_ptr<FakeController> ctl;
  std::unique_ptr<NsDaemon> alpha, beta;
};

TEST_F(ExitServe, DaemonServesAnotherAndStopsCleanly) {
  bothUp();
  EXPECT_EQ(ours(), "") << "nothing is shared before the controller asks";
  EXPECT_EQ(forwarding(), "0");
  approve(true);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump() << beta->log();
  EXPECT_EQ(beta->field("status"), "OK");
  EXPECT_TRUE(contains(beta->cli({"networks"}).out, "offering: serving")) << beta->cli({"networks"}).out;
  EXPECT_EQ(ours(), "table ip tavrin-utun1\n") << tables();
  EXPECT_EQ(forwarding(), "1");
  EXPECT_EQ(keepme(), foreign) << "another table was touched";

  ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  EXPECT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == outside; }, seconds(15)))
      << "the internet saw " << seen(kInternet, kWhoPort) << "\n" << routes(*n);

  ASSERT_EQ(alpha->cli({"use-exit", kNet, "off"}).status, 0);
  ASSERT_TRUE(exitState(""));
  ASSERT_EQ(beta->cli({"exit-node", kNet, "off"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !offered(); }, seconds(10)));
  approve(false);
  ASSERT_TRUE(offerState("")) << beta->network().dump();
  EXPECT_EQ(ours(), "") << tables();
  EXPECT_EQ(forwarding(), "0") << "forwarding was not put back";
  EXPECT_EQ(keepme(), foreign);
}

// The owner's approval alone shares nothing: serving needs the user's offer as well, and ends
// with the offer even while the approval stands.
TEST_F(ExitServe, ServesOnlyWhileItsUserOffers) {
  ASSERT_TRUE(beta->start()) << beta->log();
  ASSERT_TRUE(beta->join("beta"));
  ASSERT_TRUE(eventually([&] { return beta->field("status") == "OK"; }, seconds(20))) << beta->network().dump();
  betaKey = memberKey(*ctl, kNet, "beta");
  // The approval comes with a default exit, which shows once beta has applied that reply.
  FakeDevice approved;
  approved.sync = {{"exit_node", true}, {"default_exit", "approved"}};
  ctl->setDevice(kNet, betaKey, approved);
  ASSERT_TRUE(eventually([&] { return beta->field("exit_default") == "approved"; }, seconds(15)))
      << beta->network().dump();
  EXPECT_EQ(beta->field("exit_offer_state"), "");
  EXPECT_EQ(ours(), "") << tables();
  EXPECT_EQ(forwarding(), "0");

  ASSERT_EQ(beta->cli({"exit-node", kNet, "on"}).status, 0);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  EXPECT_EQ(ours(), "table ip tavrin-utun1\n") << tables();
  EXPECT_EQ(forwarding(), "1");

  ASSERT_EQ(beta->cli({"exit-node", kNet, "off"}).status, 0);
  ASSERT_TRUE(offerState("")) << beta->network().dump();
  EXPECT_FALSE(contains(beta->cli({"networks"}).out, "serving")) << beta->cli({"networks"}).out;
  EXPECT_EQ(ours(), "") << tables();
  EXPECT_EQ(forwarding(), "0");
}

// Through the exit a member reaches the internet and nothing of the exit's own networks: not a
// host on its LAN, not the metadata address of a cloud, not the exit itself on those networks.
// Nobody on them gets into the mesh through it either.
TEST_F(ExitServe, MembersReachTheInternetOnly) {
  const std::string lanHost = "10." + std::to_string(kNetNo) + ".2.2";  // far, on mid's LAN side
  const std::string exitOnLan = "192.168.205.1";                        // mid itself, on another LAN
  const std::string metadata = "169.254.169.254";
  ASSERT_EQ(shell("ip -n " + f->name + " addr add " + metadata + "/32 dev lo"), 0);
  ASSERT_EQ(shell("ip -n " + m->name + " addr add " + exitOnLan + "/32 dev lo"), 0);
  auto exitWho = whoServer(*m, kWhoPort);
  auto memberWho = whoServer(*n, kWhoPort);
  bothUp();
  approve(true);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  ASSERT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == outside; }, seconds(15)))
      << "the internet saw " << seen(kInternet, kWhoPort);

  struct Case {
    const char* what;
    std::string addr;
  } refused[] = {{"a host on the exit's LAN", lanHost}, {"the metadata address", metadata},
                 {"the exit's own LAN address", exitOnLan}};
  for (const Case& c : refused) EXPECT_EQ(seen(c.addr, kWhoPort), "") << c.what;
  EXPECT_EQ(seen(kInternet, kWhoPort), outside) << "the internet no longer answers";

  // A neighbour on the exit's LAN that routes the mesh range through the exit.
  ASSERT_EQ(shell("ip -n " + f->name + " route add 10.77.0.0/24 via " + outside), 0);
  EXPECT_EQ(seen(alpha->field("ip"), kWhoPort, nullptr, f), "") << "the LAN got into the mesh";
  EXPECT_EQ(keepme(), foreign);
}

// A killed daemon leaves its table and IPv4 forwarding on; the next start removes every table of
// ours it finds (here also one of a tunnel that no longer exists), puts forwarding back as it
// was before serving, and then serves again with one table, after which forwarding still goes
// back to what it was at first, not to the "1" the killed run left.
TEST_F(ExitServe, KilledDaemonsTablesGoAtTheNextStart) {
  bothUp();
  approve(true);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  ASSERT_TRUE(beta->kill());
  ASSERT_EQ(ours(), "table ip tavrin-utun1\n");
  ASSERT_EQ(forwarding(), "1");
  ASSERT_EQ(shell(m->exec("/usr/sbin/nft add table ip tavrin-utun9")), 0);
  approve(false);
  ASSERT_TRUE(beta->start()) << beta->log();
  EXPECT_EQ(ours(), "") << tables();
  EXPECT_EQ(forwarding(), "0") << "forwarding was left as the killed run set it";
  approve(true);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  EXPECT_EQ(ours(), "table ip tavrin-utun1\n") << tables();
  EXPECT_EQ(forwarding(), "1");
  EXPECT_EQ(keepme(), foreign);
  ASSERT_EQ(beta->cli({"exit-node", kNet, "off"}).status, 0);
  ASSERT_TRUE(offerState("")) << beta->network().dump();
  EXPECT_EQ(forwarding(), "0") << "the killed run's 1 was taken for the setting before serving";
  ASSERT_EQ(beta->cli({"exit-node", kNet, "on"}).status, 0);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  // SIGTERM switches serving off on the way out.
  EXPECT_EQ(beta->stop(), 0);
  EXPECT_EQ(ours(), "") << tables();
  EXPECT_EQ(keepme(), foreign);
}

TEST_F(ExitServe, WithoutNftablesTheOfferFailsAndTheNetworkStaysUp) {
  bothUp(true);
  approve(true);
  ASSERT_TRUE(offerState("error")) << beta->network().dump();
  EXPECT_EQ(beta->field("error"), "sharing internet needs nftables: install the nftables package");
  EXPECT_EQ(beta->field("status"), "OK");
  EXPECT_EQ(ours(), "");
  EXPECT_EQ(forwarding(), "0");
}

// While alpha uses an exit, global IPv6 fails at once (no route to host) instead of going out around it; without
// the exit it goes out directly again. A route of that range in the way fails the whole exit.
TEST_F(ExitServe, NoIPv6AroundTheExit) {
  bothUp();
  approve(true);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  const std::string baseline = routes(*n), baseline6 = routes6(*n);
  ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  EXPECT_TRUE(contains(routes6(*n), "unreachable 2000::/3")) << routes6(*n);
  std::string err;
  EXPECT_EQ(seen(kFar6, kWho6Port, &err), "");
  // The kernel answers a route of type unreachable with EHOSTUNREACH (macOS's reject route
  // with ENETUNREACH): either way at once, not after a time-out.
  EXPECT_TRUE(contains(err, "No route to host") || contains(err, "Network is unreachable")) << err;
  EXPECT_EQ(seen(kInternet, kWhoPort), outside);

  ASSERT_EQ(alpha->cli({"use-exit", kNet, "off"}).status, 0);
  ASSERT_TRUE(exitState(""));
  EXPECT_EQ(routes6(*n), baseline6);
  EXPECT_EQ(seen(kFar6, kWho6Port), kNear6Seen);

  // Someone's own route of the range: the exit fails whole, and that route stays.
  ASSERT_EQ(shell("ip -n " + n->name + " -6 route add 2000::/3 via fd00:1::1"), 0);
  const std::string blocked6 = routes6(*n);
  ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(exitState("error")) << alpha->network().dump();
  EXPECT_EQ(alpha->field("error"), linuxnet::ipPath() + " -6 route add unreachable 2000::/3: RTNETLINK answers: File exists");
  EXPECT_TRUE(eventually([&] { return routes(*n) == baseline && routes6(*n) == blocked6; }, seconds(10)))
      << routes(*n) << routes6(*n);
  ASSERT_EQ(shell("ip -n " + n->name + " -6 route del 2000::/3 via fd00:1::1"), 0);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  EXPECT_TRUE(contains(routes6(*n), "unreachable 2000::/3"));

  // leave takes it down with the other exit routes.
  ASSERT_EQ(alpha->cli({"leave", kNet}).status, 0);
  std::string r = routes(*n) + routes6(*n);
  EXPECT_FALSE(contains(r, "2000::/3") || contains(r, "utun") || contains(r, "/1 ")) << r;
  EXPECT_EQ(seen(kFar6, kWho6Port), kNear6Seen);
}

// The route that holds IPv6 back outlives a killed daemon; the next start removes it.
TEST_F(ExitServe, IPv6BlockOfAKilledDaemonGoesAtTheNextStart) {
  bothUp();
  approve(true);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump();
  ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  ASSERT_TRUE(alpha->kill());
  ASSERT_TRUE(contains(routes6(*n), "unreachable 2000::/3")) << routes6(*n);
  approve(false);  // beta is no exit any more: alpha's next start does not route
  ASSERT_TRUE(alpha->start()) << alpha->log();
  EXPECT_FALSE(contains(routes6(*n), "2000::/3")) << routes6(*n);
  EXPECT_EQ(seen(kFar6, kWho6Port), kNear6Seen);
}

// The reference implementation as the client: a wireguard-go device configured with `wg`, that
// the controller lists to beta as a member, browses the internet through beta's exit.
TEST_F(ExitServe, AWireGuardGoClientBrowsesThroughOurExit) {
  ASSERT_TRUE(beta->start()) << beta->log();
  ASSERT_TRUE(beta->join("beta"));
  ASSERT_TRUE(eventually([&] { return beta->field("status") == "OK"; }, seconds(20))) << beta->network().dump();
  betaKey = memberKey(*ctl, kNet, "beta");
  ASSERT_EQ(beta->cli({"exit-node", kNet, "on"}).status, 0);
  ASSERT_TRUE(eventually([&] { return offered(); }, seconds(10)));

  WgPeer client(*n, "tvg" + uniqueTag() + "c", 51820, "10.77.0.50/24");
  ASSERT_TRUE(client.ready());
  // beta learns the client as a peer of the network, and is asked to serve.
  Json clientPeer = {{"name", "reference"}, {"public_key", client.pub}, {"ip", "10.77.0.50"},
                     {"endpoint", row->nearIP + ":51820"}, {"online", true}, {"device_id", "0000000000"},
                     {"exit_node", false}, {"proxy", false}, {"os", "linux"}};
  FakeDevice served;
  served.sync = {{"exit_node", true}, {"peers", Json::array({clientPeer})}};
  ctl->setDevice(kNet, betaKey, served);
  ASSERT_TRUE(offerState("serving")) << beta->network().dump() << beta->log();
  ASSERT_TRUE(eventually([&] { return contains(shellOut("/usr/bin/wg show utun1 peers"), client.pub); }, seconds(15)))
      << shellOut("/usr/bin/wg show utun1 peers");

  // The client sends the internet host's traffic into its tunnel, towards beta.
  std::string port;
  ASSERT_EQ(shell("/usr/bin/wg show utun1 listen-port", &port), 0);
  while (!port.empty() && port.back() == '\n') port.pop_back();
  ASSERT_EQ(client.wg("set " + client.ifname + " peer " + betaKey + " endpoint " + row->midIP + ":" + port +
                      " allowed-ips 0.0.0.0/0 persistent-keepalive 1"),
            0);
  ASSERT_EQ(shell("ip -n " + n->name + " route add " + kInternet + "/32 dev " + client.ifname), 0);
  EXPECT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == outside; }, seconds(20)))
      << "the internet saw " << seen(kInternet, kWhoPort) << "\n" << beta->network().dump();
}

}  // namespace
}  // namespace tavrin
