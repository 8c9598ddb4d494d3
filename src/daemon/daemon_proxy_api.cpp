// The proxy endpoints of the local API: /proxy-mode, /proxy-exit and /proxy-offer.
#include "daemon/daemon.h"
#include "daemon/daemon_api_frame.h"

namespace tavrin {

void proxyHandlers(Daemon& d, Mux& mux, const RouteWrap& wrap) {
  mux["/proxy-mode"] = wrap(settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    if (req.On) {
      n.Mode = wordText(NetMode::Proxy);
      // Turning proxy mode on drops the chosen exit, and turning it off clears only Mode: after on
      // and then off, ExitVia stays empty until it is set again.
      n.ExitVia.clear();
    } else {
      n.Mode.clear();
    }
    return "";
  }));
  mux["/proxy-exit"] = wrap(settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    // Copied as it comes, so a request with an empty DeviceID clears the choice.
    n.ProxyVia = req.DeviceID;
    return "";
  }));
  mux["/proxy-offer"] = wrap(settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    n.ProxyOffer = req.On;
    return "";
  }));
}

}  // namespace tavrin
