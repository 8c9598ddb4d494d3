/*
 * Builds isolated Linux networks for tests by running ip commands through the shell, and lets a
 * thread or a child process work inside them. Both namespaces must exist before a link can join
 * them, because each end is created in its own. A thread enters by descriptor and goes back
 * through the one it saved on entry. Child processes are forked, polled without blocking and ended
 * by PID.
 */
#include "support/netns.h"

#include "support/eventually.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tavrin::nstest {

std::string netnsSkipReason(std::initializer_list<const char*> tools) {
  if (geteuid() != 0) return "needs root for network namespaces and TUN devices";
  for (const char* tool : tools)
    if (access(tool, X_OK) != 0) return std::string("needs ") + tool + " (scripts/install-deps)";
  // This also covers a missing ip command, for which the shell exits with 127.
  if (sh("ip netns list >/dev/null 2>&1") != 0) return "needs iproute2 with network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  return "";
}

std::string netnsSkipReason() {
  return netnsSkipReason({"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/nft", "/usr/bin/setpriv",
                          "/usr/bin/unshare", "/usr/bin/socat", "/usr/bin/curl"});
}

int sh(const std::string& cmd) {
  int rc = system(cmd.c_str());
  // An exit code of 3 sits in rc as 3 << 8, so the macros unpack it. A shell ended by a signal
  // gives -1.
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
  // Adding a name that exists would fail, so a leftover goes first; usually there is none, and the
  // complaint is discarded.
  sh("ip netns del " + name + " 2>/dev/null");
  sh("ip netns add " + name);
  sh("ip -n " + name + " link set lo up");
}

Netns::~Netns() { sh("ip netns del " + name + " 2>/dev/null"); }

void veth(const Netns& a, const std::string& aIf, const std::string& aAddr, const Netns& b,
          const std::string& bIf, const std::string& bAddr) {
  sh("ip link add " + aIf + " netns " + a.name + " type veth peer name " + bIf + " netns " + b.name);
  sh("ip -n " + a.name + " addr add " + aAddr + " dev " + aIf);
  sh("ip -n " + b.name + " addr add " + bAddr + " dev " + bIf);
  sh("ip -n " + a.name + " link set " + aIf + " up");
  sh("ip -n " + b.name + " link set " + bIf + " up");
}

InNetns::InNetns(const std::string& name) {
  // The calling thread's own namespace, which is not the process's when another InNetns is open.
#ifdef __linux__
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // Without a saved descriptor there would be no way back, so the thread then stays where it is.
  // setns moves only the calling thread.
  ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
#else
  (void)name;  // network namespaces are Linux's: ok() stays false
#endif
}

// Must run on the thread that built the object, since setns acts on its caller. Nested objects
// have to end in reverse order, each restoring what it found.
InNetns::~InNetns() {
  if (saved_ >= 0) {
#ifdef __linux__
    if (setns(saved_, CLONE_NEWNET) != 0) abort();
#endif  // a thread left elsewhere would poison later tests
    ::close(saved_);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Everything the child needs is prepared before the fork: only async-signal-safe calls
  // (and putenv on its own copy) happen after it.
  std::vector<std::string> envCopy = env;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    for (auto& e : envCopy) putenv(e.data());
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child is reaped here and its PID may be reused, so the destructor must no longer signal
    // it.
    pid_ = -1;
    return false;
  }
  return true;
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A successful poll also reaps the child. After a second without that, SIGKILL, which cannot be
  // caught, lets the blocking wait finish.
  if (testing::eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(1))) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tavrin::nstest
