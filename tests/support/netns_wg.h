#pragma once
// Network namespaces, veth links and an echo server for the engine's and daemon's namespace
// tests; the wireguard-go peer is support/wg_peer.h.
// Everything made here is removed again by its owner's destructor.
#include <memory>
#include <string>

#include "support/netns.h"
#include "support/wg_peer.h"
#include "support/process.h"

namespace tavrin::testing {

using nstest::netnsSkipReason;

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

using nstest::WgPeer;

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
