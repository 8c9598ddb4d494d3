#pragma once
// Network namespaces, shell commands and child processes for the tests that run real
// interfaces and reference tools. Everything made here is removed again by its owner's
// destructor: namespaces are deleted, children stopped by their PID.
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tavrin::nstest {

// Why the namespace tests cannot run here (not root, one of the tools missing, no namespaces
// or no /dev/net/tun), or empty when they can.
std::string netnsSkipReason(std::initializer_list<const char*> tools);
// The same for every reference tool the namespace tests use (wireguard-go, wg, nft, setpriv,
// unshare, socat, curl).
std::string netnsSkipReason();

// Runs a shell command line; returns its exit status. Output goes to the test log.
int sh(const std::string& cmd);
// Runs a shell command line and returns its standard output.
std::string shOut(const std::string& cmd);

// A network namespace with loopback up; one of the same name left over is replaced.
struct Netns {
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  // The shell line that runs cmd inside the namespace.
  std::string exec(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }
  std::string name;
};

// A veth pair between two namespaces, with an address (CIDR text) on each end, both up.
void veth(const Netns& a, const std::string& aIf, const std::string& aAddr, const Netns& b,
          const std::string& bIf, const std::string& bAddr);

// Moves the calling thread into a namespace for the object's lifetime: sockets and devices it
// opens meanwhile live there.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// A child process (standard output discarded) stopped by its PID, SIGTERM then SIGKILL, when
// the object goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
};

}  // namespace tavrin::nstest
