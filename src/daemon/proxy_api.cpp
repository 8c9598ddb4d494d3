// The proxy endpoints of the local API: /proxy-mode, /proxy-exit and /proxy-offer.
#include "daemon/proxy_api.h"

namespace tavrin {

void proxyHandlers(Daemon& d, Mux& mux) {
  mux["/proxy-mode"] = settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    if (req.On) {
      n.Mode = wordText(NetMode::Proxy);
      // Leaving proxy mode does not bring the exit back, so lockdown stays disengaged until one is
      // chosen again.
      n.ExitVia.clear();
    } else {
      n.Mode.clear();
    }
    return "";
  });
  mux["/proxy-exit"] = settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    // Stored unchecked; applyProxyMode reports Unavailable while no approved peer has this ID.
    n.ProxyVia = req.DeviceID;
    return "";
  });
  mux["/proxy-offer"] = settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    // Only half the condition: hostProxy also needs the controller's ProxyServe, and shows Waiting
    // until then.
    n.ProxyOffer = req.On;
    return "";
  });
}

}  // namespace tavrin
