// Lockdown end to end: alpha (near) sends the internet through beta's exit (mid) with lockdown
// on, far plays the internet, mid is also alpha's LAN router. Checked from the outside: what
// the internet host sees from alpha, what the LAN host sees, alpha's firewall tables, the
// controller's syncs, and someone else's table in alpha's namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "exit_row.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

constexpr int kNetNo = 206;
constexpr int kLanPort = 8090;  // mid answers on alpha's LAN

class LockdownDaemons : public ExitRow {
 protected:
  LockdownDaemons() : ExitRow("NEX", kNetNo) {}

  void SetUp() override {
    ExitRow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Someone else's firewall table in alpha's namespace, which lockdown must leave exactly as it is.
    for (const std::string& cmd : {
             // mid routes IPv4 too, as alpha's LAN router does: without lockdown alpha goes out directly.
             m->exec("sysctl -q -w net.ipv4.ip_forward=1"),
             "ip -n " + f->name + " route add " + row->nearIP + " via " + outside,
             n->exec("/usr/sbin/nft add table inet theirs"),
             n->exec("/usr/sbin/nft 'add chain inet theirs out { type filter hook output priority 10; policy accept; }'"),
             n->exec("/usr/sbin/nft add rule inet theirs out tcp dport 9 counter"),
         })
      ASSERT_EQ(shell(cmd), 0) << cmd;
    theirs = theirTable();
    lanWho = whoServer(*m, kLanPort);
    ASSERT_TRUE(eventually([&] { return seen(row->midIP, kLanPort) == row->nearIP; }, seconds(10)));
    ASSERT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == row->nearIP; }, seconds(10)))
        << "near does not reach far directly";
  }
  void TearDown() override {
    lanWho.reset();
    ExitRow::TearDown();
  }

  // alpha's internet through beta, with lockdown on.
  void lockedThroughBeta() {
    bothUp();
    approve(true);
    ASSERT_TRUE(offerState("serving")) << beta->network().dump();
    ASSERT_EQ(alpha->cli({"lockdown", kNet, "on"}).status, 0);
    EXPECT_EQ(lockdownTable(), "") << "no exit chosen yet: nothing to lock";
    ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
    ASSERT_TRUE(exitState("active")) << alpha->network().dump();
    ASSERT_EQ(lockdownTable(), "table inet tavrin-lockdown\n") << alphaTables();
    ASSERT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == outside; }, seconds(15)))
        << "the internet saw " << seen(kInternet, kWhoPort) << "\n" << alpha->network().dump();
    EXPECT_TRUE(contains(alpha->cli({"networks"}).out, "via " + betaID + " (active, lockdown)"))
        << alpha->cli({"networks"}).out;
    EXPECT_EQ(theirTable(), theirs);
  }

  std::string alphaTables() { return shellOut(n->exec("/usr/sbin/nft list tables")); }
  std::string lockdownTable() { return lines(alphaTables(), "tavrin-lockdown"); }
  std::string theirTable() { return shellOut(n->exec("/usr/sbin/nft list table inet theirs") + " | grep -v counter"); }
  int alphaSyncs() {
    for (const auto& mem : ctl->members(kNet))
      if (mem.name == "alpha") return mem.syncs;
    return -1;
  }
  // Nothing of alpha's reaches the internet, over IPv4 or IPv6, while the LAN host still answers.
  void sealed(const char* when) {
    std::string err;
    EXPECT_EQ(seen(kInternet, kWhoPort, &err), "") << when << ": the internet saw alpha";
    EXPECT_EQ(seen(kFar6, kWho6Port), "") << when << ": the internet saw alpha over IPv6";
    EXPECT_EQ(seen(row->midIP, kLanPort), row->nearIP) << when << ": the LAN host no longer answers";
  }

  std::string theirs;
  std::unique_ptr<Background> lanWho;
};

// A killed daemon leaves the internet shut for as long as it is down, a reboot does not open
// it, nor does a clean stop; the next start keeps it shut until the exit carries the traffic
// again.
TEST_F(LockdownDaemons, KilledDaemonLeavesTheInternetShutAndTheRestartRestoresTheExit) {
  lockedThroughBeta();
  ASSERT_TRUE(alpha->kill());
  EXPECT_FALSE(contains(routes(*n), "utun")) << "the exit routes went with the tunnel\n" << routes(*n);
  auto until = std::chrono::steady_clock::now() + seconds(10);
  for (int probe = 1; std::chrono::steady_clock::now() < until; ++probe) {
    sealed(("probe " + std::to_string(probe) + " while alpha is down").c_str());
    std::this_thread::sleep_for(seconds(1));
  }
  EXPECT_EQ(lockdownTable(), "table inet tavrin-lockdown\n");

  // A reboot takes the table with it: the next start puts it back before any tunnel is up.
  ASSERT_EQ(shell(n->exec("/usr/sbin/nft delete table inet tavrin-lockdown")), 0);
  ASSERT_TRUE(alpha->start()) << alpha->log();
  EXPECT_EQ(lockdownTable(), "table inet tavrin-lockdown\n") << "the start did not put the lockdown back";
  // A clean stop leaves it in place too.
  ASSERT_EQ(alpha->stop(), 0);
  EXPECT_EQ(lockdownTable(), "table inet tavrin-lockdown\n");
  sealed("after a clean stop");

  int before = alphaSyncs();
  ASSERT_TRUE(alpha->start()) << alpha->log();
  EXPECT_EQ(lockdownTable(), "table inet tavrin-lockdown\n") << "the start lifted the lockdown";
  ASSERT_TRUE(exitState("active")) << alpha->network().dump() << alpha->log();
  EXPECT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == outside; }, seconds(15)))
      << "the internet saw " << seen(kInternet, kWhoPort) << "\n" << alpha->network().dump();
  EXPECT_GT(alphaSyncs(), before) << "the controller got no sync after the restart";
  EXPECT_EQ(theirTable(), theirs);
}

// An exit that goes away (the controller no longer lists it) shuts the internet at once instead
// of sending it direct; the controller keeps getting syncs, and status says why.
TEST_F(LockdownDaemons, ExitGoneBlocksAtOnceAndStatusSaysWhy) {
  lockedThroughBeta();
  approve(false);
  ASSERT_TRUE(exitState("unavailable")) << alpha->network().dump();
  std::string err;
  EXPECT_EQ(seen(kInternet, kWhoPort, &err), "");
  // Refused by a reset, not left to time out.
  EXPECT_TRUE(contains(err, "Connection refused")) << err;
  EXPECT_EQ(seen(kFar6, kWho6Port), "");
  EXPECT_EQ(seen(row->midIP, kLanPort), row->nearIP) << "the LAN host no longer answers";
  EXPECT_TRUE(contains(alpha->cli({"networks"}).out, "blocked (lockdown): exit unavailable"))
      << alpha->cli({"networks"}).out;
  Json st = alpha->network();
  EXPECT_EQ(st.value("lockdown", false), true) << st.dump();
  int syncs = alphaSyncs();
  // Syncs go on at the network's interval (10 s here).
  EXPECT_TRUE(eventually([&] { return alphaSyncs() > syncs; }, seconds(25))) << "syncs stopped under lockdown";

  // The exit comes back: traffic goes through it again.
  approve(true);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  EXPECT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == outside; }, seconds(15)));
}

// use-exit off and lockdown off each lift it: direct traffic again over IPv4 and IPv6, and no
// table of ours left; someone else's table is as it was throughout.
TEST_F(LockdownDaemons, UseExitOffAndLockdownOffEachLiftIt) {
  lockedThroughBeta();
  ASSERT_EQ(alpha->cli({"use-exit", kNet, "off"}).status, 0);
  EXPECT_EQ(lockdownTable(), "") << alphaTables();
  ASSERT_TRUE(exitState(""));
  EXPECT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == row->nearIP; }, seconds(15)));
  EXPECT_TRUE(eventually([&] { return seen(kFar6, kWho6Port) == kNear6Seen; }, seconds(15)));

  ASSERT_EQ(alpha->cli({"use-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(exitState("active")) << alpha->network().dump();
  EXPECT_EQ(lockdownTable(), "table inet tavrin-lockdown\n");
  approve(false);
  ASSERT_TRUE(exitState("unavailable")) << alpha->network().dump();
  sealed("exit unavailable");
  ASSERT_EQ(alpha->cli({"lockdown", kNet, "off"}).status, 0);
  EXPECT_EQ(lockdownTable(), "") << alphaTables();
  EXPECT_TRUE(eventually([&] { return seen(kInternet, kWhoPort) == row->nearIP; }, seconds(15)))
      << "lockdown off did not let the traffic fall back";
  EXPECT_TRUE(contains(alpha->cli({"networks"}).out, "via " + betaID + " (unavailable)")) << alpha->cli({"networks"}).out;
  EXPECT_EQ(theirTable(), theirs);

  // And leaving the network lifts it too.
  ASSERT_EQ(alpha->cli({"lockdown", kNet, "on"}).status, 0);
  EXPECT_EQ(lockdownTable(), "table inet tavrin-lockdown\n");
  ASSERT_EQ(alpha->cli({"leave", kNet}).status, 0);
  EXPECT_EQ(lockdownTable(), "") << alphaTables();
  EXPECT_EQ(theirTable(), theirs);
}

}  // namespace
}  // namespace tavrin
