// The lockdown table in a real kernel: a device namespace with a LAN (its router and a printer
// on 192.168.77.0/24) and "the internet" (198.18.0.2, behind a second link). The table goes in
// with `nft -f` exactly as the engine writes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/lockdown.h"
#include "support/netns.h"

namespace tavrin {
namespace {

using namespace nstest;

constexpr const char* kNft = "/usr/sbin/nft";

class LockdownNs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason({kNft, "/usr/bin/socat"});
    if (!why.empty()) GTEST_SKIP() << why;
    dev = std::make_unique<Netns>("tvld-dev");
    lan = std::make_unique<Netns>("tvld-lan");
    net = std::make_unique<Netns>("tvld-net");
    veth(*dev, "tvld-l0", "192.168.77.1/24", *lan, "tvld-l1", "192.168.77.2/24");
    veth(*dev, "tvld-n0", "10.200.0.1/30", *net, "tvld-n1", "10.200.0.2/30");
    // On the loopback of the far namespace, so the device has no direct route to it and needs its
    // default route, as for any internet host.
    ASSERT_EQ(sh(net->exec("ip addr add 198.18.0.2/32 dev lo")), 0);
    ASSERT_EQ(sh(dev->exec("ip route add default via 10.200.0.2")), 0);
    // Two ports on one address: if only one opens later, the port made the difference and not the
    // route.
    for (const char* port : {"8080", "9443"}) {
      // fork lets one listener serve many connections, and each ends at once, since only the
      // opening is tested.
      servers.push_back(std::make_unique<Child>(std::vector<std::string>{
          "ip", "netns", "exec", net->name, "socat", std::string("TCP-LISTEN:") + port + ",fork,reuseaddr",
          "SYSTEM:true"}));
    }
    servers.push_back(std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", lan->name, "socat", "TCP-LISTEN:631,fork,reuseaddr", "SYSTEM:true"}));
    // Every server must answer before the table goes in; otherwise a later failure could just mean
    // a server that was not up yet.
    for (const char* to : {"198.18.0.2 8080", "198.18.0.2 9443", "192.168.77.2 631"})
      ASSERT_TRUE(eventuallyConnects(to)) << to;
  }

  // Whether a TCP connection from the device to "ip port" opens within three seconds.
  bool connects(const std::string& to) {
    std::string ip = to.substr(0, to.find(' ')), port = to.substr(to.find(' ') + 1);
    // /dev/tcp is a feature of bash, not a real path, so plain sh would not do.
    return sh(dev->exec("timeout 3 bash -c 'exec 3<>/dev/tcp/" + ip + "/" + port + "' 2>/dev/null")) == 0;
  }
  bool eventuallyConnects(const std::string& to) {
    // A refused attempt fails at once, so the 50 tries take about five seconds; attempts that hang
    // take up to three seconds each.
    for (int i = 0; i < 50; i++) {
      if (connects(to)) return true;
      sh("sleep 0.1");
    }
    return false;
  }
  int nft(const std::string& program) {
    // The program stands in single quotes for the shell, so it must not contain one itself; the
    // rulesets quote names with double quotes.
    return sh("printf '%s' '" + program + "' | " + dev->exec(std::string(kNft) + " -f -"));
  }
  std::string tables() { return shOut(dev->exec(std::string(kNft) + " list tables")); }

  std::unique_ptr<Netns> dev, lan, net;
  // Declared after the namespaces, so the servers are destroyed before the namespaces they run in.
  std::vector<std::unique_ptr<Child>> servers;
};

TEST_F(LockdownNs, BlocksTheInternetKeepsTheLanAndTheControllerAndLeavesOthersRulesAlone) {
  // Another program's table, with a rule of its own, before and through everything below.
  ASSERT_EQ(nft("table inet someone-else {\n\tchain output {\n\t\ttype filter hook output priority 10; "
                "policy accept;\n\t\tip daddr 198.18.0.2 counter\n\t}\n}\n"),
            0);
  // Counts the lines with a counter instead of keeping the text, because the packet numbers change
  // with each connection below.
  std::string theirs = shOut(dev->exec(std::string(kNft) + " list table inet someone-else | grep -c counter"));

  lockdown::Allowances allow;
  allow.controllers = {*parseIPPort("198.18.0.2:9443")};
  allow.lan = {*parsePrefix("192.168.77.1/24")};
  auto rules = lockdown::nftRuleset(allow);
  ASSERT_TRUE(rules);
  ASSERT_EQ(nft(*rules), 0);
  ASSERT_EQ(nft(*rules), 0) << "putting the table in again replaces it";
  EXPECT_NE(tables().find("table inet tavrin-lockdown"), std::string::npos);

  EXPECT_FALSE(connects("198.18.0.2 8080")) << "the internet is blocked";
  EXPECT_TRUE(connects("198.18.0.2 9443")) << "the controller is not";
  EXPECT_TRUE(connects("192.168.77.2 631")) << "nor the LAN";
  // Ping is not TCP, so this meets the second reject. The controller's address is open for TCP
  // port 9443 alone.
  EXPECT_NE(sh(dev->exec("ping -c1 -W1 198.18.0.2 >/dev/null 2>&1")), 0);

  ASSERT_EQ(nft(lockdown::nftRemoval()), 0);
  ASSERT_EQ(nft(lockdown::nftRemoval()), 0) << "taking it away twice is harmless";
  EXPECT_EQ(tables().find("tavrin-lockdown"), std::string::npos);
  EXPECT_TRUE(connects("198.18.0.2 8080")) << "direct traffic is back";
  EXPECT_EQ(shOut(dev->exec(std::string(kNft) + " list table inet someone-else | grep -c counter")), theirs);
}

}  // namespace
}  // namespace tavrin
