/*
 * Puts our device and a wireguard-go peer in two joined namespaces and lets tests send TCP traffic
 * between them. SetUp makes the link, then the reference peer, whose public key our configuration
 * needs, then our device, and last tells each side about the other. Tests read the device's state
 * with dev->get() and pick single values out of it with field.
 */
#pragma once
// The fixture of the tests against wireguard-go:
//   ns a: our device on TUN tvo<tag>, 10.77.0.1, UDP 51821, veth 192.168.77.1
//   ns b: wireguard-go on tvg<tag>,   10.77.0.2, UDP 51820, veth 192.168.77.2
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "netns.h"
#include "support.h"
#include "support/eventually.h"
#include "wg/device.h"
#include "wg/uapi.h"

namespace tavrin::wg::testing {

using namespace std::chrono_literals;

// The value of the nth line with this key, counting from 0, or an empty string. The added newline
// lets the first line match and makes the position found that of the key in text itself: for key b
// in "a=1\nb=2\n" it is 4, so the value starts at 4 + 1 + 1 = 6.
inline std::string field(const std::string& text, const std::string& key, size_t nth = 0) {
  size_t at = 0;
  for (size_t i = 0; i <= nth; i++) {
    at = ("\n" + text).find("\n" + key + "=", i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
  }
  size_t start = at + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    // At most five digits, so names stay within Linux's 15 characters for an interface: tvw12345va
    // has 10.
    tag = std::to_string(getpid() % 100000);
    link = std::make_unique<Link>(tag);
    ref = std::make_unique<WgPeer>(link->b, "tvg" + tag, 51820, "10.77.0.2/24");
    ASSERT_TRUE(ref->ready()) << "wireguard-go did not come up";
    ourIf = "tvo" + tag;
    {
      InNetns in(link->a.name);
      ASSERT_TRUE(in.ok());
      auto tun = createTun(ourIf, 1420);
      ASSERT_TRUE(tun.ok()) << tun.error().message();
      auto d = Device::create(std::move(*tun), createUdpTransport(),
                              [this](std::string_view l) { logged.emplace_back(l); });
      ASSERT_TRUE(d.ok());
      dev = std::move(*d);
      ASSERT_FALSE(dev->set("private_key=" + keyToHex(ourPriv) + "\nlisten_port=51821\n"));
      ASSERT_FALSE(dev->up());
    }
    ASSERT_EQ(sh("ip -n " + link->a.name + " addr add 10.77.0.1/24 dev " + ourIf), 0);
    ASSERT_EQ(sh("ip -n " + link->a.name + " link set " + ourIf + " up"), 0);
    ASSERT_FALSE(dev->set(ourPeerText()));
    ASSERT_EQ(sh(link->b.exec("wg set " + ref->ifname + " peer " + hexToB64(keyToHex(ourPub)) +
                              " allowed-ips 10.77.0.1/32 endpoint " + link->aAddr + ":51821")),
              0);
  }

  // A skipped or failed SetUp can leave dev null. Members are destroyed in reverse order, logged
  // before dev, so the device is closed here while its log callback still has a vector to write
  // to.
  void TearDown() override {
    echo.reset();
    if (dev) dev->close();
  }

  std::string ourPeerText() {
    return "public_key=" + b64ToHex(ref->pub) + "\nreplace_allowed_ips=true\nallowed_ip=10.77.0.2/32\n" +
           "endpoint=" + link->bAddr + ":51820\n";
  }

  // An echo server on TCP 7001 in ns; then one line through it from the other side.
  void startEcho(const Netns& ns) {
    echo = std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", ns.name, "socat", "TCP-LISTEN:7001,reuseaddr,fork", "EXEC:cat"});
    std::this_thread::sleep_for(200ms);
  }
  // False on any failure or timeout. Connecting gets a second less than the whole command, 7 of 8
  // s by default, and -t 2 keeps socat waiting for the reply after its input has ended.
  bool echoes(const Netns& from, const std::string& ip, int timeoutSec = 8) {
    std::string out = shOut(from.exec("sh -c 'echo hello | timeout " + std::to_string(timeoutSec) +
                                      " socat -t 2 - TCP:" + ip + ":7001,connect-timeout=" +
                                      std::to_string(timeoutSec - 1) + "' 2>/dev/null"));
    return out == "hello\n";
  }

  // Sends `mb` MiB of random bytes from one side to the other over TCP; compares checksums.
  void transfer(const Netns& from, const Netns& to, const std::string& toIp, int mb) {
    std::string in = "/tmp/tvw" + tag + ".in", out = "/tmp/tvw" + tag + ".out";
    sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + in);
    unlink(out.c_str());
    {
      // The sink exits once the sender's connection closes; waiting for that before hashing gives
      // it time to write the whole file.
      Child sink({"ip", "netns", "exec", to.name, "socat", "-u", "TCP-LISTEN:7002,reuseaddr",
                  "CREATE:" + out});
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(sh(from.exec("timeout 60 socat -u OPEN:" + in + " TCP:" + toIp + ":7002")), 0);
      ::tavrin::testing::eventually([&] { return !sink.running(); }, 5s);
    }
    EXPECT_EQ(shOut("sha256sum < " + in), shOut("sha256sum < " + out));
    unlink(in.c_str());
    unlink(out.c_str());
  }

  std::string tag, ourIf;
  Key ourPriv = makePrivate();
  Key ourPub = publicOf(ourPriv);
  // Declared before the members that run in its namespaces, so it is destroyed after them.
  std::unique_ptr<Link> link;
  std::unique_ptr<WgPeer> ref;
  std::unique_ptr<Device> dev;
  std::unique_ptr<Child> echo;
  std::vector<std::string> logged;
};

}  // namespace tavrin::wg::testing
