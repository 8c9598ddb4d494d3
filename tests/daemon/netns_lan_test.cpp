// The LAN address a daemon reports is the address its default route sends from: with two
// addresses on the outside interface and a default route that prefers one ("src"), that one;
// a change of the route's preferred source is a change of LAN, reported at once.
#include <gtest/gtest.h>

#include <chrono>

#include "ns_daemon.h"
#include "support/fake_controller.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

TEST(LanAddress, FollowsTheDefaultRoutesPreferredSource) {
  std::string why = netnsSkipReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NsRow row("LGW", 211);
  ASSERT_EQ(row.failed, "");
  const std::string second = "10.211.1.7";
  const std::string route = "ip -n " + row.near.name + " route replace default via " + row.midIP;
  for (const std::string& cmd : {"ip -n " + row.near.name + " addr add " + second + "/24 dev vl", route + " src " + second})
    ASSERT_EQ(shell(cmd), 0) << cmd;

  auto c = controllerOn(row.mid, row.midIP + ":7000");
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::unique_ptr<FakeController> ctl = std::move(*c);
  ctl->setNetwork(kNet, meshNetwork({{"interval", 3}}));
  TempDir dir;
  auto fwd = forwarder(row.near, row.midIP + ":7000", dir);
  {
    NsDaemon dev(row.near);
    ASSERT_TRUE(dev.start());
    ASSERT_TRUE(dev.join("device"));
    auto lan = [&] {
      auto members = ctl->members(kNet);
      return members.empty() ? std::string() : members[0].lanIP;
    };
    EXPECT_TRUE(eventually([&] { return lan() == second; }, seconds(15))) << lan() << "\n" << routes(row.near);

    // Without a preferred source: the interface's address on the gateway's subnet that comes first.
    ASSERT_EQ(shell(route), 0);
    EXPECT_TRUE(eventually([&] { return lan() == row.nearIP; }, seconds(15))) << lan() << "\n" << routes(row.near);

    // And back: the route's source moving is a move of the LAN address.
    ASSERT_EQ(shell(route + " src " + second), 0);
    EXPECT_TRUE(eventually([&] { return lan() == second; }, seconds(15))) << lan() << "\n" << routes(row.near);
  }
  fwd.reset();
  ctl->stop();
}

}  // namespace
}  // namespace tavrin
