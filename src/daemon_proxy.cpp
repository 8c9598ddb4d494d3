// Proxy-mode tunnels and proxy-exit listeners held by the daemon.
#include "daemon_proxy.h"

#include "daemon.h"
#include "daemon_api_frame.h"
#include "proxy.h"

namespace tavrin {

void initProxy(Daemon& d) {
  d.pm.clear();
  d.ph.clear();
}

void closeProxy(Daemon& d, const std::string& id) {
  // Dropping the entries closes what they own.
  d.pm.erase(id);
  d.ph.erase(id);
}

void closeProxyClient(Daemon& d, const std::string& id) {
  // A proxy-exit listener over the proxy-mode tunnel dies with the tunnel.
  if (d.pm.count(id)) d.ph.erase(id);
  d.pm.erase(id);
}

// Proxy mode arrives with the user-space network stack. Until then a network
// switched to proxy mode says so in its status instead of running
// half-configured, and no listener runs over a stack.
namespace {
Result<ListenerPtr> hostOverStack(proxyMode&) { return Error("proxy mode is not available in this build of tavrin"); }
}  // namespace

void applyProxyMode(Daemon& d, Network& n, NetStatus& st, const Config&, const std::vector<Peer>&) {
  if (d.eng->IsUp(n)) {
    (void)d.eng->Route(n, false, "", {});
    d.eng->Down(n);
  }
  st.Interface = "none (proxy mode)";
  st.IP.clear();
  st.ExitEffective.clear();
  st.ExitState.clear();
  st.ExitOfferState.clear();
  st.ExitNodes.clear();
  st.Peers.clear();
  st.Status = "ERROR";
  st.ProxyState = "error";
  st.Error = "proxy mode is not available in this build of tavrin; switch it off with: tavrin proxy-mode " +
             n.ID + " off";
}

void hostProxy(Daemon& d, Network& n, NetStatus& st, const Config& c, proxyMode* pm) {
  st.ProxyOfferState.clear();
  auto it = d.ph.find(n.ID);
  if (!c.ProxyServe || !n.ProxyOffer) {
    if (it != d.ph.end()) d.ph.erase(it);
    if (n.ProxyOffer) st.ProxyOfferState = "waiting";
    return;
  }
  if (it != d.ph.end()) {
    if (it->second->ip == c.IP && it->second->pm == pm) {
      st.ProxyOfferState = "serving";
      return;
    }
    d.ph.erase(it);
  }
  // Over the user-space stack in proxy mode; on the tunnel's address otherwise.
  Result<ListenerPtr> ln = pm ? hostOverStack(*pm) : listenProxyExit(c.IP, c.CIDR);
  if (!ln) {
    st.ProxyOfferState = "error";
    st.Error = ln.error().message();
    return;
  }
  d.ph[n.ID] = std::make_shared<proxyHost>(*ln, c.IP, pm);
  st.ProxyOfferState = "serving";
}

}  // namespace tavrin

namespace tavrin {

namespace {

// The three proxy endpoints share one body and differ in the change they make.
Route proxyEndpoint(Daemon& d, void (*change)(Network&, const ApiRequest&)) {
  return [&d, change](http::Request& r, http::Response& w) {
    ApiRequest req = decodeRequest(r);
    std::lock_guard lk(d.mu);
    Network* n = d.store.find(req.NetworkID);
    if (!n) return jsonError(w, 404, "Not a member of that network");
    change(*n, req);
    (void)d.store.save();
    d.status(*n).lastSync = {};
    jsonOK(w);
  };
}

}  // namespace

void proxyHandlers(Daemon& d, Mux& mux, const RouteWrap& wrap) {
  mux["/proxy-mode"] = wrap(proxyEndpoint(d, [](Network& n, const ApiRequest& req) {
    if (req.On) {
      n.Mode = "proxy";
      n.ExitVia.clear();
    } else {
      n.Mode.clear();
    }
  }));
  mux["/proxy-exit"] = wrap(proxyEndpoint(d, [](Network& n, const ApiRequest& req) { n.ProxyVia = req.DeviceID; }));
  mux["/proxy-offer"] = wrap(proxyEndpoint(d, [](Network& n, const ApiRequest& req) { n.ProxyOffer = req.On; }));
}

}  // namespace tavrin
