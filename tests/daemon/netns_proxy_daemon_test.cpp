// Proxy mode end to end with whole daemons: alpha (namespace A) switches its network to proxy
// mode and browses through beta (namespace B, adapter mode), which offers itself as proxy exit;
// namespace I plays "the internet" with 198.51.100.20, which only B can reach. Checked from
// the outside: status, interfaces, listening sockets and curl through alpha's local proxy.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/netns_wg.h"
#include "ns_daemon.h"
#include "store/state.h"
#include "support/fake_controller.h"
#include "util/json.h"

namespace tavrin {
namespace {

using namespace testing;
using std::chrono::seconds;

const std::string kNet2 = "00000000000000b2";
const std::string kInternetName = "www.internet.test";

// Serves one file over HTTP on ip:8080 inside a namespace, to any number of clients.
class FileServer {
 public:
  FileServer(const Netns& ns, const std::string& ip, const TempDir& dir, const std::string& file) {
    std::string script = dir / "serve.sh";
    writeFile(script,
              "#!/bin/sh\ncr=$(printf '\\r')\n"
              "while IFS= read -r l; do [ \"$l\" = \"$cr\" ] && break; [ -z \"$l\" ] && break; done\n"
              "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %s\\r\\nConnection: close\\r\\n\\r\\n' $(stat -c %s \"$1\")\n"
              "cat \"$1\"\n");
    chmod(script.c_str(), 0755);
    proc_ = std::make_unique<Background>(
        "/usr/bin/ip",
        std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/socat",
                                 "TCP-LISTEN:8080,bind=" + ip + ",fork,reuseaddr", "EXEC:" + script + " " + file},
        Env{}, dir / ("http-" + ip), dir / ("http-err-" + ip));
    ready_ = eventually([&] { return contains(listening(ns), ip + ":8080"); }, seconds(10));
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Background> proc_;
  bool ready_ = false;
};

class ProxyDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    // A's only way out is B, which does not forward: only B reaches the internet.
    row = std::make_unique<NsRow>("ABI", 205);
    ASSERT_EQ(row->failed, "");
    a = &row->near;
    b = &row->mid;
    i = &row->far;
    ASSERT_EQ(shell("ip -n " + b->name + " tuntap add dev utun0 mode tun"), 0);
    // Names resolve at the exit: B's /etc/hosts (ip netns exec mounts it over the host's).
    hostsDir = "/etc/netns/" + b->name;
    mkdir("/etc/netns", 0755);
    mkdir(hostsDir.c_str(), 0755);
    writeFile(hostsDir + "/hosts", "127.0.0.1 localhost\n" + kInternet + " " + kInternetName + "\n");

    auto c = controllerOn(*a, "0.0.0.0:7000");
    ASSERT_TRUE(c.ok()) << c.error().message();
    ctl = std::move(*c);
    ctl->setNetwork(kNet, meshNetwork({{"interval", 3}}));
    fwd = forwarder(*b, row->nearIP + ":7000", dir);
    shell("head -c 3M /dev/urandom > " + (dir / "file"));
    fileSum = sum(dir / "file");
    internet = std::make_unique<FileServer>(*i, kInternet, dir, dir / "file");
    ASSERT_TRUE(internet->ready());
    alpha = std::make_unique<NsDaemon>(*a);
    beta = std::make_unique<NsDaemon>(*b);
  }
  void TearDown() override {
    alpha.reset();
    beta.reset();
    meshServer.reset();
    internet.reset();
    fwd.reset();
    if (ctl) ctl->stop();
    ctl.reset();
    row.reset();
    if (!hostsDir.empty()) shell("rm -rf " + hostsDir);
  }

  void bothUp() {
    ASSERT_TRUE(alpha->start());
    ASSERT_TRUE(beta->start());
    ASSERT_TRUE(alpha->join("alpha"));
    ASSERT_TRUE(beta->join("beta"));
    ASSERT_TRUE(eventually([&] { return alpha->field("status") == "OK" && beta->field("status") == "OK"; }, seconds(30)))
        << alpha->network().dump() << "\n" << beta->network().dump();
    betaIP = beta->field("ip");
    meshServer = std::make_unique<FileServer>(*b, betaIP, dir, dir / "file");
    ASSERT_TRUE(meshServer->ready());
  }
  std::string keyOf(const std::string& name) { return memberKey(*ctl, kNet, name); }
  void approveBeta(bool on) {
    FakeDevice dev;
    dev.sync = {{"proxy_serve", on}};
    ctl->setDevice(kNet, keyOf("beta"), dev);
  }
  bool state(const NsDaemon& d, const std::string& key, const std::string& want, const std::string& id = kNet) {
    return eventually([&] { return d.field(key, id) == want; }, seconds(20));
  }
  std::string sum(const std::string& path) { return shellOut("sha256sum < " + path).substr(0, 64); }
  // curl in A with the arguments; the checksum of what arrived, or curl's complaint.
  std::string fetch(const std::string& args) {
    std::string out = dir / "got";
    unlink(out.c_str());
    std::string err = shellOut(a->exec("curl -sS --connect-timeout 5 --max-time 60 -o " + out + " " + args) + " 2>&1");
    return err.empty() ? sum(out) : err;
  }

  TempDir dir;
  std::unique_ptr<NsRow> row;
  const Netns *a = nullptr, *b = nullptr, *i = nullptr;
  std::string hostsDir, betaIP, fileSum;
  std::unique_ptr<FakeController> ctl;
  std::unique_ptr<Background> fwd;
  std::unique_ptr<FileServer> internet, meshServer;
  std::unique_ptr<NsDaemon> alpha, beta;
};

TEST_F(ProxyDaemons, BrowsingThroughAMemberAndBackToTheAdapter) {
  bothUp();
  ASSERT_NE(fetch("http://" + kInternet + ":8080/"), fileSum) << "A must not reach the internet directly";

  // beta offers itself; it serves once the controller approves.
  ASSERT_EQ(beta->cli({"proxy-node", kNet, "on"}).status, 0);
  ASSERT_TRUE(state(*beta, "proxy_offer_state", "waiting")) << beta->network().dump();
  EXPECT_FALSE(contains(listening(*b), ":11080"));
  approveBeta(true);
  ASSERT_TRUE(state(*beta, "proxy_offer_state", "serving")) << beta->network().dump();
  EXPECT_TRUE(contains(listening(*b), betaIP + ":11080")) << listening(*b);

  // alpha goes to proxy mode: no adapter, a local proxy instead.
  ASSERT_EQ(alpha->cli({"proxy-mode", kNet, "on"}).status, 0);
  ASSERT_TRUE(state(*alpha, "proxy_addr", "127.0.0.1:18080")) << alpha->network().dump() << alpha->log();
  EXPECT_EQ(alpha->field("status"), "OK");
  EXPECT_EQ(alpha->field("mode"), "proxy");
  EXPECT_EQ(alpha->field("interface"), "none (proxy mode)");
  EXPECT_EQ(alpha->field("proxy_state"), "");
  EXPECT_FALSE(contains(links(*a), "utun")) << links(*a);
  EXPECT_FALSE(contains(routes(*a), "10.77.0.")) << routes(*a);
  EXPECT_TRUE(contains(listening(*a), "127.0.0.1:18080")) << listening(*a);
  EXPECT_TRUE(contains(alpha->cli({"status"}).out, "proxy 127.0.0.1:18080, no adapter")) << alpha->cli({"status"}).out;

  // The mesh is reached directly over the user-space stack; the internet needs an exit.
  const std::string socks = "--socks5-hostname 127.0.0.1:18080 ", http = "-x http://127.0.0.1:18080 ";
  EXPECT_EQ(fetch(socks + "http://" + betaIP + ":8080/"), fileSum);
  EXPECT_EQ(fetch(http + "http://" + betaIP + ":8080/"), fileSum);
  EXPECT_NE(fetch(socks + "http://" + kInternet + ":8080/"), fileSum);

  const std::string betaID = deviceID(keyOf("beta"));
  ASSERT_EQ(alpha->cli({"proxy-exit", kNet, betaID}).status, 0);
  ASSERT_TRUE(state(*alpha, "proxy_state", "active")) << alpha->network().dump();
  EXPECT_EQ(alpha->field("proxy_via"), betaID);
  EXPECT_EQ(fetch(socks + "http://" + kInternetName + ":8080/"), fileSum);
  EXPECT_EQ(fetch(http + "http://" + kInternet + ":8080/"), fileSum);
  EXPECT_EQ(fetch("-p " + http + "http://" + kInternet + ":8080/"), fileSum);  // CONNECT
  // Private destinations beyond the mesh are refused by the exit.
  EXPECT_EQ(shellOut(a->exec("curl -s -o /dev/null -w '%{http_connect}' -p " + http + "http://10.205.2.2:8080/")), "403");
  EXPECT_NE(fetch(socks + "http://10.205.2.2:8080/"), fileSum);

  // The approval goes while a download runs through the exit: that download ends whole, new
  // connections have no exit.
  std::string slow = dir / "slow";
  Background running("/usr/bin/ip",
                     {"netns", "exec", a->name, "/usr/bin/curl", "-sS", "--limit-rate", "1M", "--socks5-hostname",
                      "127.0.0.1:18080", "-o", slow, "http://" + kInternet + ":8080/"},
                     Env{}, dir / "slow.out", dir / "slow.err");
  std::this_thread::sleep_for(seconds(1));
  approveBeta(false);
  ASSERT_TRUE(state(*alpha, "proxy_state", "unavailable")) << alpha->network().dump();
  EXPECT_TRUE(state(*beta, "proxy_offer_state", "waiting"));
  EXPECT_FALSE(contains(listening(*b), ":11080"));
  EXPECT_EQ(running.wait(std::chrono::milliseconds(30000)), 0) << readFile(dir / "slow.err");
  EXPECT_EQ(sum(slow), fileSum);
  EXPECT_TRUE(contains(fetch(socks + "http://" + kInternet + ":8080/"), "SOCKS"));
  EXPECT_EQ(alpha->field("status"), "OK");

  // Back to adapter mode: the tunnel returns, the local proxy goes, the port stays assigned.
  ASSERT_EQ(alpha->cli({"proxy-mode", kNet, "off"}).status, 0);
  ASSERT_TRUE(state(*alpha, "mode", "")) << alpha->network().dump();
  EXPECT_TRUE(eventually([&] { return alpha->field("status") == "OK" && contains(links(*a), "utun0"); }, seconds(30)));
  EXPECT_EQ(alpha->field("proxy_addr") + alpha->field("proxy_state"), "");
  EXPECT_FALSE(contains(listening(*a), ":18080"));
  EXPECT_TRUE(contains(alpha->stateFile(), "\"proxy_port\": 18080")) << alpha->stateFile();
  EXPECT_TRUE(eventually([&] { return fetch("http://" + betaIP + ":8080/") == fileSum; }, seconds(15)));
}

TEST_F(ProxyDaemons, PortsAndEverythingClosedOnLeaveRemovalAndShutdown) {
  ctl->setNetwork(kNet2, FakeNetwork{"second", "10.78.0.0/24", true, true, {{"interval", 3}}});
  bothUp();
  ASSERT_TRUE(alpha->join("alpha", kNet2));

  // Another program holds 18080: an error that names it, retried at every apply.
  Background squatter("/usr/bin/ip",
                      {"netns", "exec", a->name, "/usr/bin/socat", "TCP-LISTEN:18080,bind=127.0.0.1,reuseaddr", "-"},
                      Env{}, dir / "squat.out", dir / "squat.err");
  ASSERT_TRUE(eventually([&] { return contains(listening(*a), "127.0.0.1:18080"); }, seconds(10)));
  ASSERT_EQ(alpha->cli({"proxy-mode", kNet, "on"}).status, 0);
  ASSERT_TRUE(state(*alpha, "proxy_state", "error")) << alpha->network(kNet).dump();
  EXPECT_EQ(alpha->field("status"), "ERROR");
  EXPECT_EQ(alpha->field("error").rfind("proxy port 18080 is busy: ", 0), 0u) << alpha->field("error");

  // The second network in proxy mode gets the next port.
  ASSERT_EQ(alpha->cli({"proxy-mode", kNet2, "on"}).status, 0);
  ASSERT_TRUE(state(*alpha, "proxy_addr", "127.0.0.1:18081", kNet2)) << alpha->network(kNet2).dump();

  squatter.signal(SIGTERM);
  squatter.wait();
  ASSERT_TRUE(state(*alpha, "proxy_addr", "127.0.0.1:18080")) << alpha->network(kNet).dump();
  EXPECT_EQ(alpha->field("status"), "OK");

  // A connection held open through the local proxy does not hold up what follows.
  Background held("/usr/bin/ip",
                  {"netns", "exec", a->name, "/usr/bin/socat", "-",
                   "SOCKS5:127.0.0.1:" + betaIP + ":8080,socksport=18080"},
                  Env{}, dir / "held.out", dir / "held.err");
  std::this_thread::sleep_for(seconds(1));

  ASSERT_EQ(alpha->cli({"leave", kNet2}).status, 0);
  EXPECT_FALSE(contains(listening(*a), ":18081")) << listening(*a);

  ctl->removeMember(kNet, keyOf("alpha"));
  ASSERT_TRUE(state(*alpha, "status", "NOT_FOUND")) << alpha->network().dump();
  EXPECT_FALSE(contains(listening(*a), ":18080")) << listening(*a);

  // beta serves as exit on its mesh address until SIGTERM, which ends promptly and cleanly.
  ASSERT_EQ(beta->cli({"proxy-node", kNet, "on"}).status, 0);
  approveBeta(true);
  ASSERT_TRUE(state(*beta, "proxy_offer_state", "serving")) << beta->network().dump();
  ASSERT_EQ(beta->cli({"proxy-mode", kNet, "on"}).status, 0);
  ASSERT_TRUE(state(*beta, "proxy_addr", "127.0.0.1:18080")) << beta->network().dump();
  EXPECT_EQ(beta->field("proxy_offer_state"), "serving") << "the exit listener moves onto the user-space stack";
  EXPECT_FALSE(contains(listening(*b), ":11080"));
  EXPECT_EQ(beta->stop(), 0);
  const std::string left = listening(*b);
  EXPECT_FALSE(contains(left, ":11080") || contains(left, ":18080") || contains(left, ":8744")) << left;
}

// A state file that asks for proxy mode while nothing is cached, with the controller gone:
// the daemon stays up, reports the controller, and opens nothing until a configuration comes.
TEST_F(ProxyDaemons, ProxyModeWithoutAConfigurationWaitsForOne) {
  ASSERT_TRUE(beta->start());
  ASSERT_TRUE(beta->join("beta"));
  ASSERT_TRUE(state(*beta, "status", "OK"));
  ASSERT_EQ(beta->stop(), 0);
  Json st = Json::parse(beta->stateFile());
  auto& net = st["networks"][0];
  net["mode"] = "proxy";
  net.erase("cache");
  writeFile(beta->statePath(), st.dump(2));
  fwd.reset();
  ASSERT_TRUE(beta->start()) << beta->log();
  EXPECT_TRUE(state(*beta, "status", "CONTROLLER_UNREACHABLE")) << beta->network().dump();
  EXPECT_FALSE(contains(listening(*b), ":18080"));
  fwd = forwarder(*b, row->nearIP + ":7000", dir);
  EXPECT_TRUE(state(*beta, "proxy_addr", "127.0.0.1:18080")) << beta->network().dump();
  EXPECT_EQ(beta->field("status"), "OK");
}

}  // namespace
}  // namespace tavrin
