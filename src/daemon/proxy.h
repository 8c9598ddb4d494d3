#pragma once
// Proxy mode and proxy exits as the daemon holds them: the proxy-mode tunnel of each network,
// the proxy-exit listeners, and the proxy-mode side of apply.
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "net/conn.h"

namespace tavrin {

class proxyMode;

// One running proxy-exit listener of a network. Dropping it closes the
// listener, which ends its accept loop; relays already running go on.
struct proxyHost {
  ListenerPtr ln;
  std::string ip;           // the mesh address it was opened for
  proxyMode* pm = nullptr;  // the user-space stack it runs on; none on the host's network

  proxyHost(ListenerPtr l, std::string addr, proxyMode* mode) : ln(std::move(l)), ip(std::move(addr)), pm(mode) {}
  ~proxyHost() {
    if (ln) (void)ln->close();
  }
  proxyHost(const proxyHost&) = delete;
  proxyHost& operator=(const proxyHost&) = delete;
};

// Closes the network's proxy-mode tunnel and proxy-exit listener, if any.
void closeProxy(Daemon& d, const std::string& id) TAVRIN_REQUIRES(d.mu);
// Closes the network's proxy-mode tunnel, its local proxy and a proxy-exit
// listener that runs over that tunnel.
void closeProxyClient(Daemon& d, const std::string& id) TAVRIN_REQUIRES(d.mu);

// The lowest local proxy port from 18080 up that no joined network has.
int64_t freeProxyPort(const Daemon& d) TAVRIN_REQUIRES(d.mu);
// The proxy-mode side of apply, and proxy-exit hosting for adapter mode.
// `peers` is the working copy of the peer list that apply made.
void applyProxyMode(Daemon& d, Network& n, NetStatus& st, const Config& c, const std::vector<Peer>& peers) TAVRIN_REQUIRES(d.mu);
void hostProxy(Daemon& d, Network& n, NetStatus& st, const Config& c, proxyMode* pm) TAVRIN_REQUIRES(d.mu);

}  // namespace tavrin
