// The proxy-mode side of apply with real proxy-mode tunnels (user-space stack, local proxy on
// 127.0.0.1) and a recording engine for the adapter side. Each test runs in a network namespace
// of its own, since the local proxy ports from 18080 and the exit port are fixed.
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/apply.h"
#include "daemon/fake_engine.h"
#include "daemon/locked_daemon.h"
#include "daemon/private_loopback.h"
#include "daemon/proxy.h"
#include "net/tcp.h"
#include "proxy/mode.h"
#include "store/state.h"
#include "support/proc_counts.h"
#include "support/process.h"

using namespace tavrin;
using tavrin::testing::FakeEngine;
using tavrin::testing::lockedAt;
using tavrin::testing::lockedCount;
using tavrin::testing::privateLoopback;
using tavrin::testing::TempDir;

namespace {

std::string newPublicKey() {
  auto kp = genKeypair();
  return kp ? kp->second : "";
}

Peer meshPeer(const std::string& id, const std::string& ip, const std::string& endpoint, bool proxy) {
  Peer p;
  p.Name = "peer-" + id;
  p.DeviceID = id;
  p.PublicKey = newPublicKey();
  p.IP = ip;
  p.Endpoint = endpoint;
  p.Proxy = proxy;
  return p;
}

bool accepts(const std::string& addr) {
  return dialTCP(Context::withTimeout(Context(), std::chrono::seconds(2)), "tcp", addr).ok();
}

// A daemon with a store in a temporary directory and networks kept in it, as freeProxyPort
// counts the ports of every joined network.
struct Fixture {
  TempDir dir;
  Daemon d;
  FakeEngine* eng;
  int nextListenPort = 51820;

  Fixture() {
    setenv("TAVRIN_STATE", dir.path().c_str(), 1);
    auto e = std::make_unique<FakeEngine>();
    eng = e.get();
    d.eng = std::move(e);
    d.store.identity.PublicKey = "self-key";
  }
  ~Fixture() {
    MutexLock lk(d.mu);
    for (const auto& n : d.store.networks) closeProxy(d, n->ID);
    unsetenv("TAVRIN_STATE");
  }
  Network& join(const std::string& id) {
    auto n = std::make_unique<Network>();
    n->ID = id;
    auto kp = genKeypair();
    n->PrivateKey = Secret(kp->first);
    n->PublicKey = kp->second;
    n->ListenPort = nextListenPort++;
    n->Mode = "proxy";
    Network& ref = *n;
    MutexLock lk(d.mu);
    d.store.append(std::move(n));
    return ref;
  }
  static Config config(const std::string& ip = "10.9.0.2") {
    Config c;
    c.IP = ip;
    c.Prefix = 24;
    c.CIDR = "10.9.0.0/24";
    c.Peers = {meshPeer("exit-a", "10.9.0.3", "192.0.2.3:51820", true), meshPeer("plain", "10.9.0.4", "192.0.2.4:51820", false),
               meshPeer("exit-b", "10.9.0.5", "", true)};
    return c;
  }
  // One apply, under the daemon's lock as the daemon runs it.
  NetStatus& run(Network& n, const Config& c) {
    MutexLock lk(d.mu);
    NetStatus& st = d.status(n);
    apply(d, n, st, c);
    return st;
  }
  // The daemon's exit listeners, read under its lock (at() throws for a missing one).
  size_t phCount(const std::string& id) { return lockedCount(d, &Daemon::ph, id); }
  std::shared_ptr<proxyHost> phAt(const std::string& id) { return lockedAt(d, &Daemon::ph, id); }
  // The daemon's proxy-mode tunnels, likewise.
  size_t pmCount(const std::string& id) { return lockedCount(d, &Daemon::pm, id); }
  std::shared_ptr<proxyMode> pmAt(const std::string& id) { return lockedAt(d, &Daemon::pm, id); }
  int64_t savedPort(const std::string& id) {
    Store s;
    if (s.load()) return -1;
    Network* n = s.find(id);
    return n ? n->ProxyPort : -1;
  }
};

#define NEEDS_PRIVATE_NETNS() \
  if (!privateLoopback()) GTEST_SKIP() << "needs root for a private network namespace (the proxy ports are fixed)"

}  // namespace

TEST(ApplyProxy, AdapterGoesFirstThenTheLocalProxyOnAPortKeptForGood) {
  NEEDS_PRIVATE_NETNS();
  Fixture f;
  Network& n = f.join("0123456789abcdef");
  Config c = Fixture::config();
  c.Peers[0].Exit = true;

  // A running adapter tunnel with an exit in use.
  n.Mode.clear();
  n.ExitVia = "exit-a";
  n.ExitOffer = true;
  NetStatus& st = f.run(n, c);
  ASSERT_EQ(wordText(st.ExitState), "active");
  f.eng->calls.clear();

  n.Mode = "proxy";
  n.ExitVia.clear();
  f.run(n, c);
  EXPECT_EQ(f.eng->calls, (std::vector<std::string>{"Route 0123456789abcdef off ", "Serve 0123456789abcdef 10.9.0.0/24 off",
                                                    "Down 0123456789abcdef"}));
  EXPECT_EQ(wordText(st.Status), "OK") << st.Error;
  EXPECT_EQ(wordText(st.Mode), "proxy");
  EXPECT_EQ(st.Interface, "none (proxy mode)");
  EXPECT_EQ(st.IP, "10.9.0.2");
  EXPECT_EQ(st.ProxyAddr, "127.0.0.1:18080");
  EXPECT_TRUE(st.ExitNodes.empty());
  EXPECT_EQ(std::string(wordText(st.ExitState)) + std::string(wordText(st.ExitOfferState)) + st.ExitEffective, "");
  EXPECT_EQ(st.ProxyNodes.size(), 2u);
  ASSERT_EQ(st.Peers.size(), 3u);
  EXPECT_EQ(st.Peers[1].Name, "peer-plain");
  EXPECT_FALSE(st.Peers[1].Direct);
  EXPECT_EQ(n.ProxyPort, 18080);
  EXPECT_EQ(f.savedPort(n.ID), 18080) << "the port is saved as soon as it is assigned";
  EXPECT_TRUE(accepts("127.0.0.1:18080"));

  // Further applies change nothing on the engine's side and keep the tunnel.
  f.eng->calls.clear();
  auto first = f.pmAt(n.ID);
  f.run(n, c);
  EXPECT_TRUE(f.eng->calls.empty());
  EXPECT_EQ(f.pmAt(n.ID), first);
  first.reset();

  // A second network gets the next port.
  Network& m = f.join("fedcba9876543210");
  Config c2 = Fixture::config("10.9.0.20");
  NetStatus& st2 = f.run(m, c2);
  EXPECT_EQ(st2.ProxyAddr, "127.0.0.1:18081") << st2.Error;

  // Back to adapter mode: the local proxy closes, the port stays the network's.
  n.Mode.clear();
  f.run(n, c);
  EXPECT_EQ(std::string(wordText(st.Mode)) + st.ProxyAddr + std::string(wordText(st.ProxyState)), "");
  EXPECT_EQ(st.Interface, "tv012345");
  EXPECT_EQ(f.pmCount(n.ID), 0u);
  EXPECT_FALSE(accepts("127.0.0.1:18080"));
  EXPECT_EQ(f.savedPort(n.ID), 18080);
  EXPECT_TRUE(f.eng->IsUp(n));

  // While it is away, a third network does not take its port; on return it gets it back.
  Network& o = f.join("00000000000000aa");
  EXPECT_EQ(f.run(o, Fixture::config("10.9.0.30")).ProxyAddr, "127.0.0.1:18082");
  n.Mode = "proxy";
  f.run(n, c);
  EXPECT_EQ(st.ProxyAddr, "127.0.0.1:18080") << st.Error;
  EXPECT_FALSE(f.eng->IsUp(n));
}

TEST(ApplyProxy, ExitChoiceFollowsThePeerListByteForByte) {
  NEEDS_PRIVATE_NETNS();
  Fixture f;
  Network& n = f.join("0123456789abcdef");
  Config c = Fixture::config();
  struct Case {
    std::string via, state;
  } cases[] = {
      {"", ""},
      {"exit-a", "active"},
      {"EXIT-A", "unavailable"},  // device IDs are not folded
      {"nobody", "unavailable"},
      {"plain", "unavailable"},   // not an approved exit
      {"exit-b", "unavailable"},  // approved, but no endpoint yet
      {"", ""},
  };
  for (const auto& k : cases) {
    n.ProxyVia = k.via;
    NetStatus& st = f.run(n, c);
    EXPECT_EQ(wordText(st.Status), "OK") << st.Error;
    EXPECT_EQ(wordText(st.ProxyState), k.state) << k.via;
    EXPECT_EQ(st.ProxyVia, k.via);
  }
}

TEST(ApplyProxy, BusyPortIsAnErrorUntilTheNextApplyFindsItFree) {
  NEEDS_PRIVATE_NETNS();
  Fixture f;
  Network& n = f.join("0123456789abcdef");
  auto squatter = listenTCP("tcp", "127.0.0.1:18080");
  ASSERT_TRUE(squatter.ok());
  NetStatus& st = f.run(n, Fixture::config());
  EXPECT_EQ(wordText(st.Status), "ERROR");
  EXPECT_EQ(wordText(st.ProxyState), "error");
  EXPECT_EQ(st.Error.rfind("proxy port 18080 is busy: ", 0), 0u) << st.Error;
  EXPECT_EQ(f.pmCount(n.ID), 0u);
  EXPECT_EQ(n.ProxyPort, 18080);

  (void)(*squatter)->close();
  f.run(n, Fixture::config());
  EXPECT_EQ(wordText(st.Status), "OK") << st.Error;
  EXPECT_EQ(wordText(st.ProxyState), "");
  EXPECT_EQ(st.ProxyAddr, "127.0.0.1:18080");

  // A port no socket can have, from a hand-edited state file.
  Network& m = f.join("fedcba9876543210");
  m.ProxyPort = 70000;
  NetStatus& bad = f.run(m, Fixture::config("10.9.0.20"));
  EXPECT_EQ(wordText(bad.ProxyState), "error");
  EXPECT_EQ(bad.Error.rfind("proxy port 70000 ", 0), 0u) << bad.Error;
  EXPECT_EQ(m.ProxyPort, 70000);
}

TEST(ApplyProxy, NewMeshAddressReopensTunnelAndExitListenerOnTheSamePort) {
  NEEDS_PRIVATE_NETNS();
  Fixture f;
  Network& n = f.join("0123456789abcdef");
  n.ProxyOffer = true;
  Config c = Fixture::config();
  NetStatus& st = f.run(n, c);
  EXPECT_EQ(wordText(st.ProxyOfferState), "waiting");
  EXPECT_EQ(f.phCount(n.ID), 0u);

  c.ProxyServe = true;
  f.run(n, c);
  ASSERT_EQ(wordText(st.ProxyOfferState), "serving") << st.Error;
  proxyMode* before = f.pmAt(n.ID).get();
  EXPECT_EQ(f.phAt(n.ID)->pm, before);

  c.IP = "10.9.0.9";
  f.run(n, c);
  EXPECT_EQ(wordText(st.Status), "OK") << st.Error;
  EXPECT_EQ(st.IP, "10.9.0.9");
  EXPECT_EQ(st.ProxyAddr, "127.0.0.1:18080");
  EXPECT_EQ(wordText(st.ProxyOfferState), "serving") << st.Error;
  EXPECT_EQ(f.pmAt(n.ID)->meshIP, "10.9.0.9");
  EXPECT_EQ(f.phAt(n.ID)->ip, "10.9.0.9");
  EXPECT_EQ(f.phAt(n.ID)->pm, f.pmAt(n.ID).get());

  // Leaving proxy mode takes the listener over the stack with the tunnel.
  n.Mode.clear();
  c.ProxyServe = false;
  f.run(n, c);
  EXPECT_EQ(f.pmCount(n.ID) + f.phCount(n.ID), 0u);
}

TEST(ApplyProxy, ClosingLeavesAnAdapterExitListenerToCloseProxy) {
  NEEDS_PRIVATE_NETNS();
  Fixture f;
  Network& n = f.join("0123456789abcdef");
  n.Mode.clear();
  n.ProxyOffer = true;
  Config c = Fixture::config("127.0.0.9");  // a loopback address needs no interface
  c.CIDR = "127.0.0.0/8";
  c.ProxyServe = true;
  NetStatus& st = f.run(n, c);
  ASSERT_EQ(wordText(st.ProxyOfferState), "serving") << st.Error;
  {
    MutexLock lk(f.d.mu);
    closeProxyClient(f.d, n.ID);
  }
  EXPECT_EQ(f.phCount(n.ID), 1u);
  EXPECT_TRUE(accepts("127.0.0.9:11080"));
  {
    MutexLock lk(f.d.mu);
    closeProxy(f.d, n.ID);
  }
  EXPECT_EQ(f.phCount(n.ID), 0u);
  EXPECT_FALSE(accepts("127.0.0.9:11080"));
}

// A controller that flips its approval on every sync, and an offer switched on and off: the
// listener comes and goes, and neither descriptors nor threads pile up.
TEST(ApplyProxy, FlippingApprovalLeaksNothing) {
  NEEDS_PRIVATE_NETNS();
  Fixture f;
  Network& n = f.join("0123456789abcdef");
  n.ProxyOffer = true;
  Config c = Fixture::config();
  NetStatus& st = f.run(n, c);
  ASSERT_EQ(wordText(st.Status), "OK") << st.Error;
  auto flip = [&](int times) {
    for (int i = 0; i < times; i++) {
      c.ProxyServe = !c.ProxyServe;
      f.run(n, c);
      ASSERT_EQ(wordText(st.ProxyOfferState), c.ProxyServe ? "serving" : "waiting") << st.Error;
    }
  };
  flip(10);
  const int fds = tavrin::testing::fdCount(), threads = tavrin::testing::threadCount();
  flip(300);
  EXPECT_LE(tavrin::testing::fdCount(), fds);
  // A serving task ends soon after its listener closes, not necessarily before.
  EXPECT_TRUE(tavrin::testing::threadsSettleTo(threads, std::chrono::seconds(10)))
      << tavrin::testing::threadCount() << " threads, " << threads << " before";
  EXPECT_EQ(wordText(st.Status), "OK");
}
