// Proxy-mode tunnels of ours against real peers, in namespaces the tests make:
//   ns a: our tunnels (UDP on the veth and loopback), their local proxies, curl, and
//         198.51.100.20 on lo, "the internet", with an HTTP server
//   ns b: wireguard-go (configured with wg) at 10.77.0.1 with an HTTP server on 10.77.0.1:8080
// Downloads through the local proxy (SOCKS5 with names, HTTP proxying) must arrive whole; a second
// tunnel of ours serves as the proxy exit; two tunnels with the same range stay apart.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "net/dialer.h"
#include "net/tcp.h"
#include "proxy/exit.h"
#include "proxy/mode.h"
#include "support.h"
#include "support/eventually.h"
#include "util/crypto.h"
#include "util/text.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nstest::Child;
using nstest::Keys;
using nstest::newKeys;
using nstest::InNetns;
using nstest::Netns;
using nstest::sh;
using nstest::shOut;

// A temporary directory with a served file and the script that serves it over HTTP/1.1.
struct Files {
  Files() {
    char tmpl[] = "/tmp/tavrin-pm-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/serve.sh") << "#!/bin/sh\n"
                                        "cr=$(printf '\\r')\n"
                                        "while IFS= read -r l; do [ \"$l\" = \"$cr\" ] && break; [ -z \"$l\" ] && break; done\n"
                                        "printf 'HTTP/1.1 200 OK\\r\\nContent-Length: %s\\r\\nConnection: close\\r\\n\\r\\n' "
                                        "$(stat -c %s \"$1\")\n"
                                        "cat \"$1\"\n";
    sh("chmod +x " + dir + "/serve.sh");
  }
  ~Files() { sh("rm -rf " + dir); }
  // A file of random bytes; returns its path.
  std::string make(const std::string& name, int megabytes) {
    std::string path = dir + "/" + name;
    sh("head -c " + std::to_string(megabytes) + "M /dev/urandom > " + path);
    return path;
  }
  std::string sum(const std::string& path) { return shOut("sha256sum < " + path).substr(0, 64); }
  std::string dir;
};

// socat serving path over HTTP on ip:port inside ns.
std::unique_ptr<Child> httpServer(const Netns& ns, const std::string& ip, int port, const Files& f,
                                  const std::string& path) {
  auto c = std::make_unique<Child>(std::vector<std::string>{
      "ip", "netns", "exec", ns.name, "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=" + ip + ",fork,reuseaddr",
      "EXEC:" + f.dir + "/serve.sh " + path});
  ::tavrin::testing::eventually([&] { return sh(ns.exec("ss -Htln") + " | grep -q '" + ip + ":" + std::to_string(port) + " '") == 0; },
                      5s);
  return c;
}

// wireguard-go on ifname in ns with mesh address ip/24, UDP port 51820.
class WgGo {
 public:
  WgGo(const Netns& ns, std::string ifname, const std::string& ip) : ns_(ns), ifname_(std::move(ifname)) {
    proc_ = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", ns.name, "wireguard-go", ifname_},
                                    std::vector<std::string>{"WG_PROCESS_FOREGROUND=1"});
    std::string sock = "/var/run/wireguard/" + ifname_ + ".sock";
    ::tavrin::testing::eventually([&] { return access(sock.c_str(), F_OK) == 0; }, 5s);
    std::string keyFile = "/tmp/tavrin-pm-key-" + ifname_;
    std::ofstream(keyFile) << keys.priv << "\n";
    ok = sh(ns.exec("wg set " + ifname_ + " private-key " + keyFile + " listen-port 51820")) == 0 &&
         sh("ip -n " + ns.name + " addr add " + ip + "/24 dev " + ifname_) == 0 &&
         sh("ip -n " + ns.name + " link set " + ifname_ + " up") == 0;
    unlink(keyFile.c_str());
  }
  void addPeer(const std::string& pub, const std::string& ip, const std::string& endpoint) {
    EXPECT_EQ(sh(ns_.exec("wg set " + ifname_ + " peer " + pub + " allowed-ips " + ip + "/32 endpoint " + endpoint)), 0);
  }
  Keys keys = newKeys();
  bool ok = false;

 private:
  const Netns& ns_;
  std::string ifname_;
  std::unique_ptr<Child> proc_;
};

Peer peerOf(const std::string& pub, const std::string& ip, const std::string& endpoint, bool proxy = false) {
  Peer p;
  p.PublicKey = pub;
  p.IP = ip;
  p.Endpoint = endpoint;
  p.Proxy = proxy;
  return p;
}

std::string veth(const std::string& tag, const Netns& a, const Netns& b, const std::string& aAddr,
                 const std::string& bAddr) {
  std::string va = "tvp" + tag + "a", vb = "tvp" + tag + "b";
  sh("ip link add " + va + " netns " + a.name + " type veth peer name " + vb + " netns " + b.name);
  sh("ip -n " + a.name + " addr add " + aAddr + "/24 dev " + va);
  sh("ip -n " + b.name + " addr add " + bAddr + "/24 dev " + vb);
  sh("ip -n " + a.name + " link set " + va + " up");
  sh("ip -n " + b.name + " link set " + vb + " up");
  return va;
}

std::unique_ptr<proxyMode> openTunnel(const Netns& ns, const Keys& k, int udp, const std::string& ip,
                                      const std::string& cidr, int proxyPort) {
  InNetns in(ns.name);
  EXPECT_TRUE(in.ok());
  auto pm = newProxyMode(k.priv, udp, ip, cidr, proxyPort);
  EXPECT_TRUE(pm.ok()) << pm.error().message();
  return pm.ok() ? std::move(*pm) : nullptr;
}

std::string curl(const Netns& ns, const std::string& args) {
  return shOut(ns.exec("curl -sS --max-time 60 " + args) + " 2>&1");
}

class ProxyNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    tag = std::to_string(getpid() % 100000);
    a = std::make_unique<Netns>("tvp" + tag + "a");
    b = std::make_unique<Netns>("tvp" + tag + "b");
    veth(tag, *a, *b, "192.168.79.1", "192.168.79.2");
    peer = std::make_unique<WgGo>(*b, "tvpg" + tag, "10.77.0.1");
    ASSERT_TRUE(peer->ok) << "wireguard-go did not come up";
  }

  std::string tag;
  std::unique_ptr<Netns> a, b;
  std::unique_ptr<WgGo> peer;
  Files files;
};

TEST_F(ProxyNetns, DownloadsThroughTheLocalProxyAndTheExit) {
  std::string meshFile = files.make("mesh.bin", 16), netFile = files.make("net.bin", 8);
  auto meshServer = httpServer(*b, "10.77.0.1", 8080, files, meshFile);
  ASSERT_EQ(sh("ip -n " + a->name + " addr add 198.51.100.20/32 dev lo"), 0);
  auto netServer = httpServer(*a, "198.51.100.20", 80, files, netFile);

  Keys ck = newKeys(), ek = newKeys();
  auto client = openTunnel(*a, ck, 51830, "10.77.0.2", "10.77.0.0/24", 18080);
  auto exit = openTunnel(*a, ek, 51831, "10.77.0.3", "10.77.0.0/24", 18081);
  ASSERT_TRUE(client && exit);
  // The exit resolves names itself; its resolver here is a table (the test cannot change the
  // system's), its dial and its refusals are the real ones.
  Dialer table{[](const Context&, std::string_view host) -> Result<std::vector<IP>> {
                 if (host == "internet.test") return std::vector<IP>{IP::v4(198, 51, 100, 20)};
                 if (host == "private.test") return std::vector<IP>{IP::v4(198, 51, 100, 20), IP::v4(10, 1, 2, 3)};
                 return Error("lookup " + std::string(host) + ": no such host");
               },
               hostDialer().dial};
  {
    InNetns in(a->name);
    auto ln = exit->host(table);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
  }
  peer->addPeer(ck.pub, "10.77.0.2", "192.168.79.1:51830");
  ASSERT_FALSE(client->syncPeers({peerOf(peer->keys.pub, "10.77.0.1", "192.168.79.2:51820"),
                                  peerOf(ek.pub, "10.77.0.3", "127.0.0.1:51831", true)}));
  ASSERT_FALSE(exit->syncPeers({peerOf(ck.pub, "10.77.0.2", "127.0.0.1:51830")}));

  // The mesh, directly: SOCKS5 with the name resolved by the proxy's side, and HTTP proxying.
  std::string want = files.sum(meshFile);
  EXPECT_EQ(curl(*a, "--socks5-hostname 127.0.0.1:18080 http://10.77.0.1:8080/f -o " + files.dir + "/got1"), "");
  EXPECT_EQ(files.sum(files.dir + "/got1"), want);
  EXPECT_EQ(curl(*a, "-x http://127.0.0.1:18080 http://10.77.0.1:8080/f -o " + files.dir + "/got2"), "");
  EXPECT_EQ(files.sum(files.dir + "/got2"), want);

  // Beyond the mesh without an exit: a connection failure naming no destination.
  EXPECT_EQ(curl(*a, "-o /dev/null -w '%{http_code}' -x http://127.0.0.1:18080 http://198.51.100.20/f"), "502");

  // Through the exit: names and outside addresses, by SOCKS5 and by HTTP CONNECT.
  client->setExit("10.77.0.3");
  want = files.sum(netFile);
  EXPECT_EQ(curl(*a, "--socks5-hostname 127.0.0.1:18080 http://internet.test/f -o " + files.dir + "/got3"), "");
  EXPECT_EQ(files.sum(files.dir + "/got3"), want);
  EXPECT_EQ(curl(*a, "-p -x http://127.0.0.1:18080 http://198.51.100.20/f -o " + files.dir + "/got4"), "");
  EXPECT_EQ(files.sum(files.dir + "/got4"), want);

  // Refused destinations come back as refusals: 403 for CONNECT, SOCKS5 code 2.
  for (const char* dest : {"private.test", "10.1.2.3", "127.0.0.1"}) {
    EXPECT_EQ(shOut(a->exec("curl -s --max-time 30 -o /dev/null -w '%{http_connect}' -p -x http://127.0.0.1:18080 http://") +
                    dest + "/"),
              "403")
        << dest;
  }
  InNetns in(a->name);
  int fd = nstest::connectHost("127.0.0.1", 18080);
  ASSERT_GE(fd, 0);
  nstest::sendAllHost(fd, "\x05\x01\x00\x05\x01\x00\x03\x0cprivate.test\x00\x50"s);
  EXPECT_EQ(nstest::recvAllHost(fd, 12), "\x05\x00\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s);
  close(fd);
}

// Two tunnels of ours with the same range and the same mesh address, each peered with its own
// wireguard-go, each peer serving different content on the same address and port.
TEST_F(ProxyNetns, OverlappingRangesNeverMeet) {
  auto b2 = std::make_unique<Netns>("tvp" + tag + "c");
  veth(tag + "x", *a, *b2, "192.168.78.1", "192.168.78.2");
  WgGo peer2(*b2, "tvph" + tag, "10.77.0.1");
  ASSERT_TRUE(peer2.ok);
  std::string one = files.make("one.bin", 2), two = files.make("two.bin", 2);
  auto s1 = httpServer(*b, "10.77.0.1", 8080, files, one);
  auto s2 = httpServer(*b2, "10.77.0.1", 8080, files, two);

  Keys k1 = newKeys(), k2 = newKeys();
  auto t1 = openTunnel(*a, k1, 51840, "10.77.0.2", "10.77.0.0/24", 18090);
  auto t2 = openTunnel(*a, k2, 51841, "10.77.0.2", "10.77.0.0/24", 18091);
  ASSERT_TRUE(t1 && t2);
  peer->addPeer(k1.pub, "10.77.0.2", "192.168.79.1:51840");
  peer2.addPeer(k2.pub, "10.77.0.2", "192.168.78.1:51841");
  ASSERT_FALSE(t1->syncPeers({peerOf(peer->keys.pub, "10.77.0.1", "192.168.79.2:51820")}));
  ASSERT_FALSE(t2->syncPeers({peerOf(peer2.keys.pub, "10.77.0.1", "192.168.78.2:51820")}));
  // Both also host an exit listener on the same address and port.
  {
    InNetns in(a->name);
    ASSERT_TRUE(t1->host().ok());
    auto h2 = t2->host();
    ASSERT_TRUE(h2.ok()) << h2.error().message();
  }
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(curl(*a, "--socks5-hostname 127.0.0.1:18090 http://10.77.0.1:8080/f -o " + files.dir + "/g1"), "");
    EXPECT_EQ(files.sum(files.dir + "/g1"), files.sum(one));
    EXPECT_EQ(curl(*a, "-x http://127.0.0.1:18091 http://10.77.0.1:8080/f -o " + files.dir + "/g2"), "");
    EXPECT_EQ(files.sum(files.dir + "/g2"), files.sum(two));
  }
}

}  // namespace
}  // namespace tavrin
