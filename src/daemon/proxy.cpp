// Proxy-mode tunnels and proxy-exit listeners held by the daemon, and the
// proxy-mode side of apply.
#include "daemon/proxy.h"

#include <set>

#include "daemon/apply.h"
#include "proxy/exit.h"
#include "proxy/mode.h"

namespace tavrin {

namespace {

constexpr int64_t kFirstProxyPort = 18080;

}  // namespace

void closeProxyClient(Daemon& d, const std::string& id) {
  // A proxy-exit listener over the user-space stack goes before the stack it
  // runs on; one over the host's network stays.
  if (auto h = d.ph.find(id); h != d.ph.end() && h->second->pm) d.ph.erase(h);
  if (auto m = d.pm.find(id); m != d.pm.end()) {
    m->second->close();
    d.pm.erase(m);
  }
}

void closeProxy(Daemon& d, const std::string& id) {
  d.ph.erase(id);  // dropping the entry closes its listener
  closeProxyClient(d, id);
}

int64_t freeProxyPort(const Daemon& d) {
  std::set<int64_t> taken;
  for (const auto& n : d.store.networks) taken.insert(n->ProxyPort);
  int64_t port = kFirstProxyPort;
  while (taken.count(port)) port++;
  return port;
}

void applyProxyMode(Daemon& d, Network& n, NetStatus& st, const Config& c, const std::vector<Peer>& peers) {
  // The adapter tunnel and its exit routes go before the local proxy starts.
  if (d.eng->IsUp(n)) {
    (void)d.eng->Route(n, false, "", {});
    (void)d.eng->Serve(n, c.CIDR, false);
    d.eng->Down(n);
  }
  st.ExitNodes.clear();
  st.ExitState = SubState::None;
  st.ExitOfferState = SubState::None;
  st.ExitEffective.clear();

  auto it = d.pm.find(n.ID);
  if (it != d.pm.end() && it->second->meshIP != c.IP) {
    closeProxy(d, n.ID);
    it = d.pm.end();
  }
  if (it == d.pm.end()) {
    if (n.ProxyPort == 0) {
      // The port is the network's for good, so it is only used once the file keeps it.
      n.ProxyPort = freeProxyPort(d);
      if (Error err = saveState(d)) {
        n.ProxyPort = 0;
        st.Status = NetState::Error;
        st.Error = err.message();
        st.ProxyState = SubState::Error;
        return;
      }
    }
    // A port from a hand-edited state file that no socket can have would be
    // cut short on the way to the listener; refuse it under its own number.
    Result<std::unique_ptr<proxyMode>> created =
        n.ProxyPort > 0 && n.ProxyPort <= 65535
            ? newProxyMode(n.PrivateKey.reveal(), int(n.ListenPort), c.IP, c.CIDR, int(n.ProxyPort))
            : Result<std::unique_ptr<proxyMode>>(Error("proxy port " + std::to_string(n.ProxyPort) +
                                                       " is out of range: set \"proxy_port\" to 0 in the state file to get a free one"));
    if (!created) {
      st.Status = NetState::Error;
      st.Error = created.error().message();
      st.ProxyState = SubState::Error;
      return;
    }
    it = d.pm.emplace(n.ID, std::shared_ptr<proxyMode>(std::move(*created))).first;
  }
  proxyMode& pm = *it->second;

  if (Error err = pm.syncPeers(peers)) {
    st.Status = NetState::Error;
    st.Error = err.message();
    return;
  }
  st.IP = c.IP;
  st.Status = NetState::OK;
  st.Interface = "none (proxy mode)";
  st.ProxyAddr = pm.Addr;

  // Device IDs are matched byte for byte; the last approved match wins.
  std::string exitIP;
  st.ProxyState = SubState::None;
  if (!n.ProxyVia.empty()) {
    st.ProxyState = SubState::Unavailable;
    for (const Peer& p : peers) {
      if (p.Proxy && p.DeviceID == n.ProxyVia && !p.Endpoint.empty()) {
        exitIP = p.IP;
        st.ProxyState = SubState::Active;
      }
    }
  }
  pm.setExit(exitIP);

  hostProxy(d, n, st, c, &pm);

  st.Peers = peerRows(peers, pm.stats());
}

void hostProxy(Daemon& d, Network& n, NetStatus& st, const Config& c, proxyMode* pm) {
  st.ProxyOfferState = SubState::None;
  auto it = d.ph.find(n.ID);
  if (!c.ProxyServe || !n.ProxyOffer) {
    if (it != d.ph.end()) d.ph.erase(it);
    if (n.ProxyOffer) st.ProxyOfferState = SubState::Waiting;
    return;
  }
  if (it != d.ph.end()) {
    if (it->second->ip == c.IP && it->second->pm == pm) {
      st.ProxyOfferState = SubState::Serving;
      return;
    }
    d.ph.erase(it);
  }
  // Over the user-space stack in proxy mode; on the tunnel's address otherwise.
  Result<ListenerPtr> ln = pm ? pm->host() : listenProxyExit(c.IP, c.CIDR);
  if (!ln) {
    st.ProxyOfferState = SubState::Error;
    st.Error = ln.error().message();
    return;
  }
  d.ph[n.ID] = std::make_shared<proxyHost>(*ln, c.IP, pm);
  st.ProxyOfferState = SubState::Serving;
}

}  // namespace tavrin
