// apply against a recording engine: exit resolution, routing, serving, the
// peer rows, and what failures leave behind.
#include <gtest/gtest.h>

#include <ctime>

#include "daemon/apply.h"
#include "daemon/fake_engine.h"
#include "daemon/locked_daemon.h"
#include "daemon/private_loopback.h"
#include "daemon/proxy.h"

using namespace tavrin;
using tavrin::testing::FakeEngine;
using tavrin::testing::lockedAt;
using tavrin::testing::lockedCount;
using tavrin::testing::privateLoopback;

namespace {

// Runs apply on a Fixture, whose run() takes the daemon's lock, looks up the network's status and
// applies the config to it. Tests change the network, the config or the engine's planned failures
// first, then read the returned NetStatus and the engine's list of calls. That reference stays
// tied to the daemon's own status, so a later run() changes what a test already holds. On a first
// apply the calls come in a fixed order, Up, Route, Serve, and tests pick them by index. The last
// test opens real listeners and therefore needs a private loopback.
const char* kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char* kKeyB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

struct Fixture {
  Daemon d;
  // Borrowed: the daemon owns the engine, so this pointer is good only while d keeps it.
  FakeEngine* eng;
  Network n;
  Config c;

  Fixture() {
    auto e = std::make_unique<FakeEngine>();
    // Take the raw pointer before the move, which leaves e empty.
    eng = e.get();
    d.eng = std::move(e);
    // The SELF case derives this device's ID from this key, so the two strings must stay the same.
    d.store.identity.PublicKey = "self-key";
    n.ID = "0123456789abcdef";
    c.IP = "10.9.0.2";
    c.Prefix = 16;
    c.CIDR = "10.9.0.0/16";
    // Both peers offer an exit, but b has no endpoint, so choosing b can only lead to "waiting".
    c.Peers = {peer("a", kKeyA, "10.9.0.3", "192.0.2.3:51820", true), peer("b", kKeyB, "10.9.0.4", "", true)};
  }

  static Peer peer(std::string id, std::string key, std::string ip, std::string ep, bool exit) {
    Peer p;
    p.Name = "peer-" + id;
    p.DeviceID = id;
    p.PublicKey = key;
    p.IP = ip;
    p.Endpoint = ep;
    p.Exit = exit;
    return p;
  }

  // One apply, under the daemon's lock as the daemon runs it.
  NetStatus& run() {
    MutexLock lk(d.mu);
    // Repeated runs must get the same status object for n; several tests keep the first reference
    // and read it after later runs.
    NetStatus& st = d.status(n);
    apply(d, n, st, c);
    return st;
  }
  // The daemon's exit listeners, read under its lock (at() throws for a missing one).
  size_t phCount(const std::string& id) { return lockedCount(d, &Daemon::ph, id); }
  // The returned shared_ptr is an owner too: while a test holds it, the host object outlives its
  // removal from the daemon.
  std::shared_ptr<proxyHost> phAt(const std::string& id) { return lockedAt(d, &Daemon::ph, id); }
};

}  // namespace

// An empty choice means no exit even when the owner set a default; only "auto" falls back to
// DefaultExit. An explicit ID stays in ExitEffective even if it cannot be used, and the state says
// why.
TEST(Apply, ExitChoiceResolution) {
  struct Case {
    std::string exitVia, defaultExit;
    std::string effective, state;
    bool routed;
  } cases[] = {
      {"", "a", "", "", false},
      {"auto", "", "", "", false},
      {"auto", "a", "a", "active", true},
      {"a", "", "a", "active", true},
      {"b", "", "b", "waiting", false},        // no endpoint yet
      {"zz", "", "zz", "unavailable", false},  // not an exit
      {"SELF", "", "", "", false},             // this device itself
  };
  for (const auto& c : cases) {
    Fixture f;
    // The device's own ID is computed from its key, so the table holds a marker that is replaced
    // here.
    f.n.ExitVia = c.exitVia == "SELF" ? deviceID("self-key") : c.exitVia;
    f.c.DefaultExit = c.defaultExit;
    NetStatus& st = f.run();
    EXPECT_EQ(wordText(st.Status), "OK");
    EXPECT_EQ(st.ExitEffective, c.effective) << c.exitVia;
    EXPECT_EQ(wordText(st.ExitState), c.state) << c.exitVia;
    EXPECT_EQ(st.ExitNodes.size(), 2u);
    std::string route = f.eng->calls.at(1);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // and the rest of the recorded line is free to differ.
    EXPECT_EQ(route.rfind(c.routed ? "Route 0123456789abcdef on 192.0.2.3:51820" : "Route 0123456789abcdef off", 0), 0u)
        << route;
    // Only the chosen exit with an endpoint carries the default route, and only in the working copy.
    EXPECT_EQ(f.eng->lastPeers[0].AllowDefault, c.routed);
    EXPECT_FALSE(f.eng->lastPeers[1].AllowDefault);
    // The config must stay unmarked, or a later apply with another exit would still find the old
    // flag set.
    EXPECT_FALSE(f.c.Peers[0].AllowDefault);
  }
}

TEST(Apply, LastMatchingExitWinsAndCandidatesAreListed) {
  Fixture f;
  f.c.Peers.push_back(Fixture::peer("a", kKeyB, "10.9.0.9", "192.0.2.9:1", true));
  f.c.Peers.push_back(Fixture::peer("p", kKeyB, "10.9.0.10", "", false));
  f.c.Peers.back().Proxy = true;
  f.n.ExitVia = "a";
  NetStatus& st = f.run();
  EXPECT_EQ(f.eng->calls.at(1).rfind("Route 0123456789abcdef on 192.0.2.9:1", 0), 0u);
  // Both entries for "a" are listed along with b. Peer p is no exit, so it shows up among the
  // proxy nodes only.
  EXPECT_EQ(st.ExitNodes.size(), 3u);
  ASSERT_EQ(st.ProxyNodes.size(), 1u);
  EXPECT_EQ(st.ProxyNodes[0].DeviceID, "p");
}

TEST(Apply, FailuresAreReportedWhereTheyBelong) {
  {
    Fixture f;
    f.eng->failUp = Error("cannot create TUN device");
    NetStatus& st = f.run();
    EXPECT_EQ(wordText(st.Status), "ERROR");
    EXPECT_EQ(st.Error, "cannot create TUN device");
    EXPECT_EQ(f.eng->calls.size(), 1u);  // nothing routed or served after a failed Up
    EXPECT_TRUE(st.Peers.empty());
  }
  {
    Fixture f;
    f.n.ExitVia = "a";
    f.eng->failRoute = Error("route: add failed");
    // Both the offer and the approval are needed here; otherwise Serve would be told "off" and the
    // state would not become "error".
    f.n.ExitOffer = f.c.ExitServe = true;
    f.eng->failServe = Error("sharing internet is supported on Linux servers only");
    NetStatus& st = f.run();
    // Route and serve failures leave the tunnel up, so Status stays "OK" and the two states carry
    // the trouble. Error has room for one message, and the serve failure is the one that remains.
    EXPECT_EQ(wordText(st.Status), "OK");
    EXPECT_EQ(wordText(st.ExitState), "error");
    EXPECT_EQ(wordText(st.ExitOfferState), "error");
    EXPECT_EQ(st.Error, "sharing internet is supported on Linux servers only");
  }
  {
    Fixture f;
    f.n.ExitOffer = true;
    NetStatus& st = f.run();
    EXPECT_EQ(wordText(st.ExitOfferState), "waiting");
    // The engine is told "off" explicitly while the offer waits, rather than not being called.
    EXPECT_EQ(f.eng->calls.at(2), "Serve 0123456789abcdef 10.9.0.0/16 off");
  }
}

// Serving needs both the user's offer and the owner's approval; approval alone switches it off
// and shows no offer at all.
TEST(Apply, ExitServingNeedsOfferAndApproval) {
  struct Case {
    bool offer, approved;
    std::string serve, state;
  } cases[] = {
      {false, false, "off", ""},
      {true, false, "off", "waiting"},
      {false, true, "off", ""},
      {true, true, "on", "serving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("offer ") + (c.offer ? "on" : "off") + ", approved " + (c.approved ? "yes" : "no"));
    Fixture f;
    f.n.ExitOffer = c.offer;
    f.c.ExitServe = c.approved;
    NetStatus& st = f.run();
    EXPECT_EQ(wordText(st.ExitOfferState), c.state);
    EXPECT_EQ(f.eng->calls.at(2), "Serve 0123456789abcdef 10.9.0.0/16 " + c.serve);
  }
}

// Three applies: the first brings the tunnel up, the second finds the same address and only syncs
// peers, the third has a new address and needs Down and another Up.
TEST(Apply, NewAddressMeansNewTunnelOtherwisePeersAreReplaced) {
  Fixture f;
  f.run();
  f.run();
  f.c.IP = "10.9.0.7";
  NetStatus& st = f.run();
  std::vector<std::string> ups, syncs, downs;
  for (const auto& c : f.eng->calls) {
    if (c.rfind("Up ", 0) == 0) ups.push_back(c);
    if (c.rfind("SyncPeers", 0) == 0) syncs.push_back(c);
    if (c.rfind("Down", 0) == 0) downs.push_back(c);
  }
  EXPECT_EQ(ups, (std::vector<std::string>{"Up 0123456789abcdef 10.9.0.2/16 10.9.0.0/16 2",
                                           "Up 0123456789abcdef 10.9.0.7/16 10.9.0.0/16 2"}));
  EXPECT_EQ(syncs.size(), 1u);
  EXPECT_EQ(downs.size(), 1u);
  EXPECT_EQ(st.IP, "10.9.0.7");
}

TEST(Apply, PeerRowsUseTheHandshakeAge) {
  Fixture f;
  int64_t now = time(nullptr);
  // The two ages sit on either side of the limit: 179 seconds still counts as direct, 180 no
  // longer does.
  f.eng->stats[kKeyA] = PeerStat{now - 179, 10, 20};
  f.eng->stats[kKeyB] = PeerStat{now - 180, 1, 2};
  NetStatus& st = f.run();
  ASSERT_EQ(st.Peers.size(), 2u);
  EXPECT_TRUE(st.Peers[0].Direct);
  EXPECT_EQ(st.Peers[0].Rx, 10);
  EXPECT_FALSE(st.Peers[1].Direct);
  // Without engine statistics the rows remain, but the old handshake must not linger in them.
  f.eng->stats.clear();
  f.run();
  EXPECT_FALSE(st.Peers[0].Direct);
  EXPECT_EQ(st.Peers[0].Handshake, 0);

  f.c.Peers.clear();
  f.run();
  // The lists are rebuilt by every apply, so removed peers leave no rows behind.
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_TRUE(st.ExitNodes.empty());
}

TEST(Apply, ProxyExitHostingFollowsOfferAndApproval) {
  if (!privateLoopback()) GTEST_SKIP() << "needs root for a private network namespace (the exit port is fixed)";
  // Loopback addresses stand in for mesh addresses: they need no interface.
  Fixture f;
  f.c.IP = "127.0.0.9";
  f.c.CIDR = "127.0.0.0/8";
  f.c.Prefix = 8;
  f.c.Peers.clear();
  struct Case {
    bool offer, serve;
    const char* state;
  } cases[] = {{true, false, "waiting"}, {false, true, ""}, {false, false, ""}};
  // The cases share one fixture, so the offer and the approval also change on a daemon that has
  // already applied once. None of them may leave a listener.
  for (const auto& c : cases) {
    f.n.ProxyOffer = c.offer;
    f.c.ProxyServe = c.serve;
    EXPECT_EQ(wordText(f.run().ProxyOfferState), c.state);
    EXPECT_EQ(f.phCount(f.n.ID), 0u);
  }
  f.n.ProxyOffer = f.c.ProxyServe = true;
  NetStatus& st = f.run();
  ASSERT_EQ(wordText(st.ProxyOfferState), "serving") << st.Error;
  // Holding the first host keeps its memory in use, so a reopened one could not get the same
  // address and pass the comparison below.
  auto first = f.phAt(f.n.ID);
  f.run();
  EXPECT_EQ(f.phAt(f.n.ID), first);  // kept, not reopened
  // Let go before the address changes, so the test does not keep the old host alive.
  first.reset();

  // A new mesh address moves the listener.
  f.c.IP = "127.0.0.10";
  f.run();
  EXPECT_EQ(wordText(st.ProxyOfferState), "serving");
  EXPECT_EQ(f.phAt(f.n.ID)->ip, "127.0.0.10");

  // A port that is taken: "error", nothing stored, retried at the next apply.
  Fixture g;
  // The copy brings the address f is listening on and the owner's approval; the offer belongs to
  // the network, so it is set separately. With the port fixed, g must collide with f.
  g.c = f.c;
  g.n.ID = "fedcba9876543210";
  g.n.ProxyOffer = true;
  NetStatus& gst = g.run();
  EXPECT_EQ(wordText(gst.ProxyOfferState), "error");
  EXPECT_FALSE(gst.Error.empty());
  EXPECT_EQ(g.phCount(g.n.ID), 0u);

  // Withdrawing the offer closes it; the address is free again.
  f.n.ProxyOffer = false;
  // f has to apply first: its listener must be gone before g tries the same address again.
  f.run();
  EXPECT_EQ(f.phCount(f.n.ID), 0u);
  g.run();
  EXPECT_EQ(wordText(gst.ProxyOfferState), "serving") << gst.Error;
}
