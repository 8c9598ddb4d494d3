#pragma once
// The tunnel engine as the daemon sees it: one WireGuard tunnel per network
// in adapter mode, identified by the network's ID.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/peer_config.h"
#include "store/state.h"
#include "util/error.h"

namespace tavrin {

class Engine {
 public:
  virtual ~Engine() = default;

  // Tears the network's tunnel down if it has one.
  virtual void Down(const Network& n) = 0;
  // True when the engine holds a tunnel for the network.
  virtual bool IsUp(const Network& n) = 0;
  // Rebinds sockets and re-pins routes after a change of the LAN.
  virtual void Refresh(const Network& n) = 0;
  // Sends all IPv4 internet traffic through the exit at endpoint, or stops doing so.
  virtual Error Route(const Network& n, bool on, const std::string& endpoint, const std::vector<std::string>& pins) = 0;
  // Switches serving as an exit for the mesh range cidr.
  virtual Error Serve(const Network& n, const std::string& cidr, bool on) = 0;
  // Per-peer statistics keyed by Base64 public key; empty when there is no tunnel.
  virtual std::map<std::string, PeerStat> Stats(const Network& n) = 0;
  // Replaces the tunnel's peers; "tunnel is not up" without a tunnel.
  virtual Error SyncPeers(const Network& n, const std::vector<Peer>& peers) = 0;
  // The system's name of the network's tunnel interface; empty when it has none.
  virtual std::string Interface(const Network&) { return ""; }
  // Brings a tunnel up with the device's mesh address and the peers.
  virtual Error Up(const Network& n, const std::string& ip, int64_t prefix, const std::string& cidr,
                   const std::vector<Peer>& peers) = 0;
};

// The engine the daemon runs with, keeping the list of the host routes it has in place in the
// file routeRecord ("" for none; see clearRecordedRoutes in engine/route_record.h for its use
// at start).
std::unique_ptr<Engine> newEngine(const std::string& routeRecord = "");

}  // namespace tavrin
