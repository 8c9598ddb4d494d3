#include "support/netns_wg.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "store/state.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace tavrin::testing {

std::string netnsSkipReason() {
  return nstest::netnsSkipReason({"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/nft", "/usr/bin/setpriv",
                                  "/usr/bin/unshare", "/usr/bin/socat"});
}

int shell(const std::string& line, std::string* out) {
  RunResult r = run("/bin/sh", {"-c", line + " 2>&1"});
  if (out) *out = r.out;
  return r.status;
}

std::string shellOut(const std::string& line) {
  std::string out;
  shell(line, &out);
  return out;
}

namespace {
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
}  // namespace

std::string uniqueTag() { return std::to_string(getpid() % 100000); }

WgPeer::WgPeer(const Netns& ns, const std::string& name, int p, const std::string& meshCidr)
    : ifname(name), port(p), ns_(ns) {
  auto keys = genKeypair();
  priv = keys->first;
  pub = keys->second;
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  unlink(sock.c_str());
  proc_ = std::make_unique<Background>("/usr/bin/ip",
                                       std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/wireguard-go", ifname},
                                       Env{{"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}},
                                       dir_ / "out", dir_ / "err");
  eventually([&] { return access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(5));
  writeFile(dir_ / "key", priv);
  int rc = wg("set " + ifname + " private-key " + (dir_ / "key") + " listen-port " + std::to_string(port));
  rc |= shell("ip -n " + ns.name + " addr add " + meshCidr + " dev " + ifname);
  rc |= shell("ip -n " + ns.name + " link set " + ifname + " up");
  ready_ = rc == 0;
}

WgPeer::~WgPeer() {
  proc_.reset();
  unlink(("/var/run/wireguard/" + ifname + ".sock").c_str());
}

int WgPeer::wg(const std::string& args, std::string* out) const {
  return shell(ns_.exec("/usr/bin/wg " + args), out);
}

EchoServer::EchoServer(const Netns& ns) {
  proc_ = std::make_unique<Background>(
      "/usr/bin/ip",
      std::vector<std::string>{"netns", "exec", ns.name, "/usr/bin/socat",
                               "TCP-LISTEN:" + std::to_string(kPort) + ",reuseaddr,fork", "EXEC:/bin/cat"},
      Env{}, dir_ / "out", dir_ / "err");
  eventually([&] { return contains(shellOut(ns.exec("ss -Hltn sport = :" + std::to_string(kPort))), "LISTEN"); },
             std::chrono::seconds(2));
}

bool reaches(const Netns& from, const std::string& addr) {
  for (int i = 0; i < 5; i++) {
    std::string out;
    shell("printf roundtrip | " +
              from.exec("timeout 5 /usr/bin/socat -T 2 - TCP:" + addr + ":" + std::to_string(EchoServer::kPort) +
                        ",connect-timeout=2"),
          &out);
    if (out == "roundtrip") return true;
  }
  return false;
}

}  // namespace tavrin::testing
