#pragma once
// Bringing a network into line with its configuration: the adapter tunnel, its exit routing and
// serving, and the status rows of its peers.
#include <map>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "util/mutex.h"

namespace tavrin {

// Brings a network into line with its configuration; every outcome is
// written into st.
void apply(Daemon& d, Network& n, NetStatus& st, const Config& c) TAVRIN_REQUIRES(d.mu);

// The status rows of a peer list, with each peer's statistics (keyed by its
// Base64 public key) and whether its last handshake is recent.
std::vector<PeerSt> peerRows(const std::vector<Peer>& peers, const std::map<std::string, PeerStat>& stats);

}  // namespace tavrin
