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

// A namespace named "tve<tag><role>", so that two test processes never share one.
struct Netns : nstest::Netns {
  explicit Netns(const std::string& role) : nstest::Netns("tve" + uniqueTag() + role) {}
};

using nstest::veth;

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
