#pragma once
// The proxy-mode tunnel: a network joined with no network adapter. Its WireGuard device runs
// over an interface of the user-space TCP/IP stack, and applications reach the mesh through a
// local SOCKS5/HTTP proxy on 127.0.0.1: mesh addresses directly, everything else through the
// member chosen as proxy exit. The same stack can carry this device's own proxy-exit listener.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/addr.h"
#include "net/conn.h"
#include "net/context.h"
#include "net/dialer.h"
#include "peers/peer_config.h"
#include "proxy/server.h"
#include "store/state.h"
#include "util/error.h"

namespace tavrin {

namespace wg {
class Device;
}
namespace netstack {
class Net;
}

class proxyMode {
 public:
  ~proxyMode();  // close()
  proxyMode(const proxyMode&) = delete;
  proxyMode& operator=(const proxyMode&) = delete;

  // Closes the local proxy listener, then the device, which ends every connection over the
  // stack; relays still running through the local proxy are cut off too. Idempotent.
  void close();
  // The exit's mesh address; empty for none. Affects only connections dialled afterwards.
  void setExit(const std::string& exitIP);
  // The local proxy's dial function: mesh destinations over the stack, the rest through the
  // exit's SOCKS5 listener ("no exit device selected", "exit device unreachable: %v").
  Result<ConnPtr> dial(const Context& ctx, std::string_view network, std::string_view address);
  // Opens this device's proxy-exit listener on meshIP:11080 over the stack, for clients of the
  // mesh only. Destinations are reached through out (the host's own network unless told
  // otherwise) behind the guarded dial: names resolved with out's lookup, blocked addresses
  // refused before out dials anything. limits bound each client (handshake time and the rest).
  Result<ListenerPtr> host(Dialer out = hostDialer(), ProxyLimits limits = {});
  // Hexadecimal public keys of the device's peers; empty when the device cannot be read.
  std::set<std::string> currentPeers();
  // Replaces the device's peers with the list (bad keys skipped); the first failing set ends
  // the update with the device's own error.
  Error syncPeers(const std::vector<Peer>& peers);
  // Per-peer statistics by Base64 key; empty when the device cannot be read.
  std::map<std::string, PeerStat> stats();

  std::string Addr;    // the local proxy's address, e.g. 127.0.0.1:18080
  std::string meshIP;  // as given to newProxyMode
  Prefix cidr;         // the mesh network

  struct Shared;  // internal: the part of the record its serving tasks hold on to

 private:
  friend Result<std::unique_ptr<proxyMode>> newProxyMode(const std::string&, int, const std::string&,
                                                         const std::string&, int);
  proxyMode();

  // What the serving tasks reach: its lock, the exit, the peers last sent, the stack.
  std::shared_ptr<Shared> s_;
  std::unique_ptr<wg::Device> dev_;
  ListenerPtr ln_;
  bool closed_ = false;
};

// privateKey in Base64, the WireGuard listen port, the mesh address and the network's CIDR, and
// the port of the local proxy on 127.0.0.1. The result has its listener open, its device up
// and its serving task running, no peers and no exit. On failure nothing is left open.
Result<std::unique_ptr<proxyMode>> newProxyMode(const std::string& privateKey, int listenPort,
                                                const std::string& meshIP, const std::string& cidr,
                                                int proxyPort);

}  // namespace tavrin
