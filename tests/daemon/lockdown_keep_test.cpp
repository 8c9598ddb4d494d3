// Lockdown as the daemon keeps it, against a recording firewall: when the rules are put in
// place, what they let out, when they are replaced or lifted, the record and its restore.
#include <gtest/gtest.h>

#include "daemon/fake_engine.h"
#include "daemon/lockdown.h"
#include "engine/route.h"
#include "store/secfile.h"
#include "support/process.h"

using namespace tavrin;
using tavrin::testing::FakeEngine;

namespace {

// Stands in for the system firewall. Only accepted rule sets are added to applied; a refused one
// leaves no trace, so its size counts the successful changes.
struct RecordingFirewall {
  std::vector<lockdown::Allowances> applied;
  int removed = 0;
  Error fail;

  lockdown::Firewall firewall() {
    // Both callbacks hold a pointer to this object, so it must outlive the daemon they are given
    // to. Fixture declares fw before d for that reason: members are destroyed in reverse order.
    return {[this](const lockdown::Allowances& a) {
              if (fail) return fail;
              applied.push_back(a);
              return Error();
            },
            [this] { ++removed; }};
  }
};

struct Fixture {
  tavrin::testing::TempDir dir;
  RecordingFirewall fw;
  Daemon d;
  // Not owning: d.eng holds the engine, and this pointer only lets a test reach the fake's own
  // fields.
  FakeEngine* eng;

  Fixture() {
    auto e = std::make_unique<FakeEngine>();
    eng = e.get();
    d.eng = std::move(e);
    d.firewall = fw.firewall();
    d.lockdownRecord = lockdownRecordPath(dir.path());
  }

  // Adds a network as if it had joined and synced: its peers sit in the cached configuration and
  // its tunnel is marked up, so that the engine has an interface name for it. The returned
  // reference survives later calls, since the store holds pointers and the Network itself does not
  // move.
  Network& add(const std::string& id, bool lockdown, const std::string& exitVia, std::vector<std::string> endpoints) {
    auto n = std::make_unique<Network>();
    n->ID = id;
    n->Controller = "http://127.0.0.1:7000";
    n->Lockdown = lockdown;
    n->ExitVia = exitVia;
    n->Cache = std::make_unique<Config>();
    for (const auto& ep : endpoints) {
      Peer p;
      p.Endpoint = ep;
      n->Cache->Peers.push_back(p);
    }
    eng->up.insert(id);
    MutexLock lk(d.mu);
    d.store.networks.push_back(std::move(n));
    return *d.store.networks.back();
  }

  // Runs one pass with the daemon's lock held; tests change the networks between passes and look
  // at what the firewall received.
  void keep() {
    MutexLock lk(d.mu);
    keepLockdown(d);
  }
};

// For literals that are known to parse; the result is dereferenced without a check.
IPPort ipPort(const char* text) { return *parseIPPort(text); }

}  // namespace

TEST(KeptLockdown, EngagedOnlyWithAnExitChosenInAdapterMode) {
  // "auto" counts as a chosen exit just like a device id, and an empty mode means adapter mode.
  // Each of the last three cases breaks one condition: no exit, no lockdown, proxy mode.
  struct Case {
    bool lockdown;
    const char* exitVia;
    const char* mode;
    bool engaged;
  } cases[] = {
      {true, "f87b1f6b2c", "", true},   {true, "auto", "", true},       {true, "", "", false},
      {false, "f87b1f6b2c", "", false}, {true, "auto", "proxy", false},
  };
  for (const auto& c : cases) {
    Network n;
    n.Lockdown = c.lockdown;
    n.ExitVia = c.exitVia;
    n.Mode = c.mode;
    EXPECT_EQ(lockdownEngaged(n), c.engaged) << c.lockdown << " " << c.exitVia << " " << c.mode;
  }
}

TEST(KeptLockdown, RulesFollowTheNetworksAndGoWithTheLastEngagedOne) {
  Fixture f;
  f.add("aaaaaaaaaaaaaaaa", false, "", {"192.0.2.9:51820"});
  f.keep();
  EXPECT_TRUE(f.fw.applied.empty()) << "nothing engaged, nothing put in place";
  EXPECT_EQ(f.fw.removed, 0) << "nothing was held, nothing to take away";

  Network& locked = f.add("bbbbbbbbbbbbbbbb", true, "auto", {"192.0.2.3:51820", "", "[2001:db8::1]:51820", "192.0.2.3:51820"});
  f.keep();
  ASSERT_EQ(f.fw.applied.size(), 1u);
  // This reference points into the vector and is valid only until the next rule set is added, so
  // it is not used after the endpoint changes below.
  const lockdown::Allowances& a = f.fw.applied[0];
  // Every network's tunnel and peers stay reachable, not only the engaged one's.
  EXPECT_EQ(a.tunnels, (std::vector<std::string>{"tvaaaaaa", "tvbbbbbb"}));
  // The second network lists four endpoints, but the empty one is skipped and the repeated one
  // counted once. That leaves two, plus one from the first network.
  EXPECT_EQ(a.peers, (std::vector<IPPort>{ipPort("192.0.2.9:51820"), ipPort("192.0.2.3:51820"), ipPort("[2001:db8::1]:51820")}));
  // Both networks use the same controller, which is listed once.
  EXPECT_EQ(a.controllers, (std::vector<IPPort>{ipPort("127.0.0.1:7000")}));
  EXPECT_EQ(a.lan, lanSubnets());
  // The record holds exactly what is in place.
  auto text = readFileAll(f.d.lockdownRecord);
  ASSERT_TRUE(text);
  auto recorded = decodeAllowances(*text);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, a);

  f.keep();
  EXPECT_EQ(f.fw.applied.size(), 1u) << "unchanged rules are not put in again";
  // This peer had the empty endpoint, so the list grows from three to four and the new address
  // takes its place between its neighbours, at index 2.
  locked.Cache->Peers[1].Endpoint = "198.51.100.7:4500";
  f.keep();
  ASSERT_EQ(f.fw.applied.size(), 2u) << "a new endpoint replaces the rules";
  EXPECT_EQ(f.fw.applied[1].peers.size(), 4u);
  EXPECT_EQ(f.fw.applied[1].peers[2], ipPort("198.51.100.7:4500"));

  // The Lockdown flag stays set; losing the exit alone is enough to disengage.
  locked.ExitVia.clear();  // use-exit off
  f.keep();
  EXPECT_EQ(f.fw.removed, 1);
  EXPECT_FALSE(readFileAll(f.d.lockdownRecord)) << "the record goes with the rules";
  f.keep();
  EXPECT_EQ(f.fw.removed, 1) << "lifted once";
}

TEST(KeptLockdown, AFirewallThatRefusesShowsInTheStatus) {
  Fixture f;
  Network& n = f.add("aaaaaaaaaaaaaaaa", true, "f87b1f6b2c", {});
  f.fw.fail = Error("lockdown needs nftables: install the nftables package");
  f.keep();
  {
    MutexLock lk(f.d.mu);
    EXPECT_EQ(f.d.status(n).Error, "lockdown needs nftables: install the nftables package");
    EXPECT_FALSE(f.d.lockdownHeld);
  }
  // Nothing else changes, so the retry happens because no rules are recorded as held.
  f.fw.fail = Error();
  f.keep();
  EXPECT_EQ(f.fw.applied.size(), 1u) << "the next pass tries again";
}

TEST(KeptLockdown, StartPutsBackWhatTheRecordHolds) {
  Fixture f;
  lockdown::Allowances a;
  a.tunnels = {"tvaaaaaa"};
  a.peers = {ipPort("192.0.2.3:51820")};
  a.controllers = {ipPort("203.0.113.5:443")};
  a.lan = {*parsePrefix("192.168.1.0/24"), *parsePrefix("2001:db8:1::/64")};
  ASSERT_FALSE(writeFileAtomic(f.d.lockdownRecord, encodeAllowances(a), 0600));
  {
    MutexLock lk(f.d.mu);
    restoreLockdown(f.d);
    // What was restored counts as held, so later passes compare against it.
    EXPECT_EQ(f.d.lockdownHeld, a);
  }
  ASSERT_EQ(f.fw.applied.size(), 1u);
  EXPECT_EQ(f.fw.applied[0], a);

  // A controller that cannot be looked up keeps the addresses the rules had for it.
  Network& n = f.add("aaaaaaaaaaaaaaaa", true, "auto", {});
  n.Controller = "https://controller.invalid";
  {
    MutexLock lk(f.d.mu);
    EXPECT_EQ(lockdownAllowances(f.d).controllers, a.controllers);
  }

  // A record this code did not write is not trusted: the rules go, the first pass decides.
  Fixture g;
  // Valid JSON, but the peers, controllers and lan lists are absent.
  ASSERT_FALSE(writeFileAtomic(g.d.lockdownRecord, "{\"tunnels\":[\"x\"]}", 0600));
  {
    MutexLock lk(g.d.mu);
    restoreLockdown(g.d);
    EXPECT_FALSE(g.d.lockdownHeld);
  }
  EXPECT_TRUE(g.fw.applied.empty());
  // Removal is called even though this daemon put nothing in place, since rules from an earlier
  // run may still be there.
  EXPECT_EQ(g.fw.removed, 1);
  EXPECT_FALSE(readFileAll(g.d.lockdownRecord));
}

TEST(KeptLockdown, RecordDecodingRefusesWhatItDidNotWrite) {
  // In turn: no text, an array, missing lists, a peer without a port, a number where text belongs,
  // an IPv4 prefix longer than 32, and an object in place of a list.
  for (const char* text : {"", "[]", "{}", R"({"tunnels":[],"peers":["192.0.2.1"],"controllers":[],"lan":[]})",
                           R"({"tunnels":[],"peers":[],"controllers":[7],"lan":[]})",
                           R"({"tunnels":[],"peers":[],"controllers":[],"lan":["10.0.0.0/33"]})",
                           R"({"tunnels":{},"peers":[],"controllers":[],"lan":[]})"})
    EXPECT_FALSE(decodeAllowances(text)) << text;
  // Empty lists are a proper record; only missing or malformed ones are refused.
  EXPECT_TRUE(decodeAllowances(R"({"tunnels":[],"peers":[],"controllers":[],"lan":[]})"));
}
