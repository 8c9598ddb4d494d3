#pragma once
// Namespaces joined by a link and wireguard-go peers for the tests against wireguard-go.
// Everything made here is removed again by its owner's destructor.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/netns.h"

namespace tavrin::wg::testing {

using nstest::Child;
using nstest::InNetns;
using nstest::Netns;
using nstest::sh;
using nstest::shOut;

// Why the namespace tests cannot run here, or empty when they can.
std::string netnsSkipReason();

// Two namespaces joined by a veth pair: a gets 192.168.77.1/24, b 192.168.77.2/24.
struct Link {
  explicit Link(const std::string& tag);
  Netns a, b;
  std::string aAddr = "192.168.77.1", bAddr = "192.168.77.2";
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

// A key's Base64 text (as the wg tool prints it) as hex (as the configuration protocol has it),
// and back; empty for anything that is not a key.
std::string b64ToHex(const std::string& b64);
std::string hexToB64(const std::string& hex);

}  // namespace tavrin::wg::testing
