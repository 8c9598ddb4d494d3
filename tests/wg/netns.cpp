#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "util/crypto.h"
#include "util/text.h"
#include "wg/uapi.h"

namespace tavrin::wg::testing {

std::string netnsSkipReason() {
  return nstest::netnsSkipReason({"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/socat"});
}

Link::Link(const std::string& tag) : a("tvw" + tag + "a"), b("tvw" + tag + "b") {
  nstest::veth(a, "tvw" + tag + "va", aAddr + "/24", b, "tvw" + tag + "vb", bAddr + "/24");
}

std::string b64ToHex(const std::string& b64) {
  auto bytes = base64Decode(b64);
  return bytes ? hexEncode(*bytes) : "";
}

std::string hexToB64(const std::string& hex) {
  auto bytes = hexDecode(hex);
  return bytes && bytes->size() == 32 ? base64Encode(*bytes) : "";
}

ReferencePeer::ReferencePeer(const Netns& ns, std::string name, uint16_t p, const std::string& tunIp)
    : ifname(std::move(name)), port(p), ns_(ns) {
  Key priv;
  if (generatePrivateKey(priv.data())) throw std::runtime_error("no secure random source");
  privHex = keyToHex(priv);
  pubHex = keyToHex(x25519Public(priv).value());
  pubB64 = hexToB64(pubHex);
  proc_ = new Child({"ip", "netns", "exec", ns.name, "wireguard-go", ifname},
                    {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"});
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  ::tavrin::testing::eventually([&] { return access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(5));
  std::string keyFile = "/tmp/" + ifname + ".key";
  sh("umask 077; printf '%s' '" + hexToB64(privHex) + "' > " + keyFile);
  int rc = sh(ns.exec("wg set " + ifname + " private-key " + keyFile + " listen-port " +
                      std::to_string(port)));
  unlink(keyFile.c_str());
  rc |= sh("ip -n " + ns.name + " addr add " + tunIp + "/24 dev " + ifname);
  rc |= sh("ip -n " + ns.name + " link set " + ifname + " up");
  ready_ = rc == 0 && access(sock.c_str(), F_OK) == 0;
}

ReferencePeer::~ReferencePeer() {
  delete proc_;
  unlink(("/var/run/wireguard/" + ifname + ".sock").c_str());
}

std::string ReferencePeer::wg(const std::string& args) const {
  return shOut(ns_.exec("wg " + args) + " 2>&1");
}

}  // namespace tavrin::wg::testing
