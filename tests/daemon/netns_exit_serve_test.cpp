// A tavrin daemon serving as the internet exit of another: two daemons in a row of namespaces,
// alpha (near) uses beta (mid) as its exit, and far plays the internet. Checked from the
// outside: the address the internet sees, beta's nftables tables and IPv4 forwarding switch,
// alpha's routes, and what IPv6 does around the exit.
#include <gtest/gtest.h>

#include <chrono>

#include "exit_row.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

constexpr int kNetNo = 205;

class ExitServe : public ExitRow {
 protected:
  ExitServe() : ExitRow("NEX", kNetNo) {}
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
