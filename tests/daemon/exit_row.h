#pragma once
// Two tavrin daemons in a row of namespaces, alpha (near) and beta (mid) in one network of the
// scriptable controller (on mid, reached from near through a forwarder), and far playing the
// internet over IPv4 and IPv6: the fixture of the tests where alpha uses beta as its exit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/iface.h"
#include "engine/route.h"
#include "ns_daemon.h"
#include "store/state.h"
#include "support/fake_controller.h"
#include "support/netns_wg.h"
#include "util/json.h"

namespace tavrin::testing {

using std::chrono::seconds;

inline const std::string kFar6 = "2001:db8:ff::20";  // the internet's IPv6 address: inside 2000::/3
// near's address as socat in far prints it.
inline const std::string kNear6Seen = "[fd00:0001:0000:0000:0000:0000:0000:0002]";
inline constexpr int kWhoPort = 8080;                // far answers each connection with its peer address
inline constexpr int kWho6Port = 8081;

inline std::string lines(const std::string& text, const std::string& part) {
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

class ExitRow : public ::testing::Test {
 protected:
  // letters: the row's namespaces (NsRow); net: the second octet of its links.
  ExitRow(std::string letters, int net) : letters_(std::move(letters)), netNo_(net) {}

  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (linuxnet::nftPath().empty()) GTEST_SKIP() << "needs nft";
    row = std::make_unique<NsRow>(letters_, netNo_);
    ASSERT_EQ(row->failed, "");
    n = &row->near;
    m = &row->mid;
    f = &row->far;
    outside = "10." + std::to_string(netNo_) + ".2.1";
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

 private:
  std::string letters_;
  int netNo_;
};

}  // namespace tavrin::testing
