/*
 * Runs wireguard-go in a namespace and configures it with the wg and ip tools. Keys come first,
 * then the process, and its control socket must appear before the device can be configured. The
 * namespace is held by reference and has to outlive the peer.
 */
#include "support/wg_peer.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "support/eventually.h"

namespace tavrin::nstest {
namespace {

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

WgPeer::WgPeer(const Netns& ns, const std::string& name, int p, const std::string& meshCidr)
    : ifname(name), port(p), ns_(ns) {
  priv = firstLine(testing::run("/usr/bin/wg", {"genkey"}).out);
  // wg set takes the private key as a file path, not as a value.
  testing::writeFile(dir_ / "key", priv);
  pub = firstLine(testing::run("/bin/sh", {"-c", "/usr/bin/wg pubkey < " + (dir_ / "key")}).out);
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  // A stale socket would end the wait below before the new process is up.
  unlink(sock.c_str());
  // ip replaces itself with the command and the foreground setting prevents daemonizing, so the
  // PID held is wireguard-go's own.
  proc_ = std::make_unique<testing::Background>("/usr/bin/ip",
                                       std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/wireguard-go", ifname},
                                       testing::Env{{"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}},
                                       dir_ / "out", dir_ / "err");
  testing::eventually([&] { return access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(5));
  int rc = wg("set " + ifname + " private-key " + (dir_ / "key") + " listen-port " + std::to_string(port));
  // Or-ing lets the later steps run and keeps any failure non-zero.
  rc |= sh("ip -n " + ns.name + " addr add " + meshCidr + " dev " + ifname);
  rc |= sh("ip -n " + ns.name + " link set " + ifname + " up");
  ready_ = rc == 0 && !pub.empty() && access(sock.c_str(), F_OK) == 0;
}

WgPeer::~WgPeer() {
  proc_.reset();
  // The process was ended by SIGKILL and could not remove its socket itself.
  unlink(("/var/run/wireguard/" + ifname + ".sock").c_str());
}

int WgPeer::wg(const std::string& args, std::string* out) const {
  testing::RunResult r = testing::run("/bin/sh", {"-c", ns_.exec("/usr/bin/wg " + args) + " 2>&1"});
  if (out) *out = r.out;
  return r.status;
}

std::string WgPeer::wgOut(const std::string& args) const {
  std::string out;
  wg(args, &out);
  return out;
}

}  // namespace tavrin::nstest
