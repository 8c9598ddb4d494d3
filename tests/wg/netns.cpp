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
#include <thread>

#include "wg/crypto.h"
#include "wg/uapi.h"

namespace tavrin::wg::testing {

std::string netnsSkipReason() {
  if (geteuid() != 0) return "needs root for network namespaces and TUN devices";
  for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/socat"})
    if (access(tool, X_OK) != 0) return std::string("needs ") + tool + " (scripts/install-deps)";
  if (sh("ip netns list >/dev/null 2>&1") != 0) return "needs iproute2 with network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

int sh(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

Netns::Netns(std::string n) : name(std::move(n)) {
  sh("ip netns del " + name + " 2>/dev/null");
  sh("ip netns add " + name);
  sh("ip -n " + name + " link set lo up");
}

Netns::~Netns() { sh("ip netns del " + name + " 2>/dev/null"); }

Link::Link(const std::string& tag) : a("tvw" + tag + "a"), b("tvw" + tag + "b") {
  sh("ip link add tvw" + tag + "va netns " + a.name + " type veth peer name tvw" + tag +
     "vb netns " + b.name);
  sh("ip -n " + a.name + " addr add " + aAddr + "/24 dev tvw" + tag + "va");
  sh("ip -n " + b.name + " addr add " + bAddr + "/24 dev tvw" + tag + "vb");
  sh("ip -n " + a.name + " link set tvw" + tag + "va up");
  sh("ip -n " + b.name + " link set tvw" + tag + "vb up");
}

InNetns::InNetns(const std::string& name) {
  saved_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
}

InNetns::~InNetns() {
  if (saved_ >= 0) {
    if (setns(saved_, CLONE_NEWNET) != 0) abort();  // a thread stuck elsewhere would poison later tests
    close(saved_);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_ = fork();
  if (pid_ == 0) {
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string b64ToHex(const std::string& b64) {
  std::string t = shOut("printf '%s' '" + b64 + "' | base64 -d | od -An -tx1 -v | tr -d ' \\n'");
  return t;
}

std::string hexToB64(const std::string& hex) {
  Key k;
  if (!keyFromHex(hex, k)) return "";
  std::string bytes;
  for (uint8_t c : k) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", c);  // dash's printf knows octal escapes only
    bytes += buf;
  }
  std::string out = shOut("printf '" + bytes + "' | base64 -w0");
  return out;
}

ReferencePeer::ReferencePeer(const Netns& ns, std::string name, uint16_t p, const std::string& tunIp)
    : ifname(std::move(name)), port(p), ns_(ns) {
  Key priv;
  generatePrivateKey(priv.data());
  privHex = keyToHex(priv);
  Key pub;
  publicKey(pub.data(), priv.data());
  pubHex = keyToHex(pub);
  pubB64 = hexToB64(pubHex);
  proc_ = new Child({"ip", "netns", "exec", ns.name, "wireguard-go", ifname},
                    {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"});
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  for (int i = 0; i < 200 && access(sock.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
