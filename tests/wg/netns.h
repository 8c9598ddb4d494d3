#pragma once
// Network namespaces, processes and commands for the tests against wireguard-go.
// Everything made here is removed again by its owner's destructor.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::wg::testing {

// Why the namespace tests cannot run here, or empty when they can.
std::string netnsSkipReason();

// Runs a shell command line; returns its exit status. Output goes to the test log.
int sh(const std::string& cmd);
// Runs a shell command line and returns its standard output.
std::string shOut(const std::string& cmd);

struct Netns {
  explicit Netns(std::string name);
  ~Netns();
  std::string exec(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }
  std::string name;
};

// Two namespaces joined by a veth pair: a gets 192.168.77.1/24, b 192.168.77.2/24.
struct Link {
  explicit Link(const std::string& tag);
  Netns a, b;
  std::string aAddr = "192.168.77.1", bAddr = "192.168.77.2";
};

// Moves the calling thread into a namespace for the lifetime of the object.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// A child process stopped by its PID (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
};

// wireguard-go on interface `ifname` inside ns, with its private key, listening on port.
class ReferencePeer {
 public:
  ReferencePeer(const Netns& ns, std::string ifname, uint16_t port, const std::string& tunIp);
  ~ReferencePeer();
  bool ready() const { return ready_; }
  std::string wg(const std::string& args) const;  // `wg <args>` in the namespace, output
  std::string privHex, pubB64, pubHex;
  std::string ifname;
  uint16_t port;

 private:
  const Netns& ns_;
  Child* proc_ = nullptr;
  bool ready_ = false;
};

std::string b64ToHex(const std::string& b64);
std::string hexToB64(const std::string& hex);

}  // namespace tavrin::wg::testing
