#pragma once
// Network namespaces, veth links and wireguard-go peers for the engine's namespace tests.
// Everything made here is removed again by its owner's destructor.
#include <memory>
#include <string>

#include "support/netns.h"
#include "support/process.h"

namespace tavrin::testing {

// Why the namespace tests cannot run here, or empty when they can.
std::string netnsSkipReason();

// Runs a shell line for test set-up; returns its exit status, with its output in out.
int shell(const std::string& line, std::string* out = nullptr);
// The standard output and error of a shell line.
std::string shellOut(const std::string& line);

// A short tag unique to this test process, for names that are global on the machine.
std::string uniqueTag();

struct Netns {
  explicit Netns(const std::string& role);  // named "tve<tag><role>"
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

// Moves the calling thread into a namespace for the object's lifetime. Commands and sockets
// started on this thread meanwhile live there.
class Inside : public nstest::InNetns {
 public:
  explicit Inside(const Netns& ns) : InNetns(ns.name) {}
};

// A wireguard-go device in a namespace: interface ifname with mesh address meshCidr (e.g.
// 10.66.0.2/24), listening on port.
class WgPeer {
 public:
  WgPeer(const Netns& ns, const std::string& ifname, int port, const std::string& meshCidr);
  ~WgPeer();
  bool ready() const { return ready_; }
  // `wg <args>` for this device; returns its exit status, output in out.
  int wg(const std::string& args, std::string* out = nullptr) const;
  std::string pub, priv;  // Base64
  std::string ifname;
  int port;

 private:
  const Netns& ns_;
  TempDir dir_;
  std::unique_ptr<Background> proc_;
  bool ready_ = false;
};

// A TCP echo server on port 7777, every address of a namespace.
class EchoServer {
 public:
  explicit EchoServer(const Netns& ns);
  static constexpr int kPort = 7777;

 private:
  TempDir dir_;
  std::unique_ptr<Background> proc_;
};

// True when a TCP round trip from inside ns to addr's echo server works (a few tries).
bool reaches(const Netns& from, const std::string& addr);

}  // namespace tavrin::testing
