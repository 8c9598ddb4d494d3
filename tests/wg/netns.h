#pragma once
// Namespaces joined by a link for the tests against wireguard-go (support/wg_peer.h).
// Everything made here is removed again by its owner's destructor.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/netns.h"
#include "support/wg_peer.h"

namespace tavrin::wg::testing {

using nstest::Child;
using nstest::netnsSkipReason;
using nstest::WgPeer;
using nstest::InNetns;
using nstest::Netns;
using nstest::sh;
using nstest::shOut;

// Two namespaces joined by a veth pair: a gets 192.168.77.1/24, b 192.168.77.2/24.
struct Link {
  explicit Link(const std::string& tag);
  Netns a, b;
  std::string aAddr = "192.168.77.1", bAddr = "192.168.77.2";
};

// A key's Base64 text (as the wg tool prints it) as hex (as the configuration protocol has it),
// and back; empty for anything that is not a key.
std::string b64ToHex(const std::string& b64);
std::string hexToB64(const std::string& hex);

}  // namespace tavrin::wg::testing
