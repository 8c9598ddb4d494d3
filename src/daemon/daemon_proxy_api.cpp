// The proxy endpoints of the local API: /proxy-mode, /proxy-exit and /proxy-offer.
#include "daemon/daemon.h"
#include "daemon/daemon_api_frame.h"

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
      n.Mode = wordText(NetMode::Proxy);
      n.ExitVia.clear();
    } else {
      n.Mode.clear();
    }
  }));
  mux["/proxy-exit"] = wrap(proxyEndpoint(d, [](Network& n, const ApiRequest& req) { n.ProxyVia = req.DeviceID; }));
  mux["/proxy-offer"] = wrap(proxyEndpoint(d, [](Network& n, const ApiRequest& req) { n.ProxyOffer = req.On; }));
}

}  // namespace tavrin
