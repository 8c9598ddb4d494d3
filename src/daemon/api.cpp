// The local API: the guard every request passes, the routes, and the network endpoints
// (/status, /join, /leave, /exit-offer, /use-exit, /lockdown).
#include "daemon/api.h"

#include <algorithm>

#include "daemon/api_frame.h"
#include "daemon/controller.h"
#include "daemon/lockdown.h"
#include "daemon/proxy.h"
#include "daemon/proxy_api.h"
#include "daemon/replies.h"
#include "net/addr.h"
#include "net/loopback.h"
#include "util/crypto.h"
#include "util/fields_json.h"
#include "util/text.h"

namespace tavrin {

namespace {

constexpr auto kGoneFor = std::chrono::seconds(90);

void handleStatus(Daemon& d, http::Request&, http::Response& w) {
  MutexLock lk(d.mu);
  OJson nets = OJson::array();
  for (const auto& n : d.store.networks) nets.push_back(encodeRecord(d.status(*n)));
  if (d.gone) {
    auto now = d.now();
    for (auto it = d.gone->begin(); it != d.gone->end();) {
      if (now - it->second->goneAt >= kGoneFor) {
        it = d.gone->erase(it);
      } else {
        nets.push_back(encodeRecord(*it->second));
        ++it;
      }
    }
  }
  OJson j = OJson::object();
  j["version"] = kVersion;
  j["online"] = true;
  j["device_id"] = deviceID(d.store.identity.PublicKey);
  j["networks"] = std::move(nets);
  jsonOut(w, 200, j);
}

bool validNetworkID(const std::string& id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The reply's member exactly as the controller sent it; null when missing.
OJson passThrough(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return nullptr;
  return OJson::parse(it->dump());
}

void handleJoin(Daemon& d, http::Request& r, http::Response& w) {
  ApiRequest req = decodeRequest(r);
  MutexLock lk(d.mu);
  if (!validNetworkID(req.NetworkID)) return jsonError(w, 400, "Network ID must be 16 hex characters");
  if (d.store.find(req.NetworkID)) return jsonError(w, 409, "Already joined");
  if (Error err = checkControllerURL(req.Controller)) return jsonError(w, 400, err.message());

  auto n = std::make_unique<Network>();
  n->ID = req.NetworkID;
  n->Controller = req.Controller;
  n->Device = req.Name;
  if (Error err = d.store.ensureIdentity()) return jsonError(w, 500, err.message());
  n->PrivateKey = d.store.identity.PrivateKey;
  n->PublicKey = d.store.identity.PublicKey;
  n->ListenPort = d.store.freePort();
  // A join the state file cannot keep would be gone at the next start while the controller
  // counts the device: find that out before the controller is asked.
  if (Error err = saveState(d)) return jsonError(w, 500, err.message());

  Json body = {{"listen_port", n->ListenPort}, {"name", n->Device}, {"network_id", n->ID},
               {"os", controllerOS()},          {"public_key", n->PublicKey}};
  CtlReply reply = ctl(*n, "POST", "/api/v1/join", &body, req.Session);
  secureZero(req.Session);
  if (reply.err) return jsonError(w, 502, "Cannot reach controller: " + reply.err.message());
  if (reply.status != 200) {
    OJson out = OJson::object();
    out["error"] = passThrough(reply.reply, "error");
    return jsonOut(w, reply.status, out);
  }
  JoinReply granted = decodeJoinReply(reply.reply);
  n->Token = std::move(granted.Token);
  if (granted.Network) n->Name = granted.Network->Name;

  OJson out = OJson::object();
  out["ok"] = true;
  out["id"] = n->ID;
  out["name"] = n->Name;
  out["authorized"] = passThrough(reply.reply, "authorized");
  bool listed = d.store.networksListed;
  d.store.append(std::move(n));
  if (Error err = saveState(d)) {
    // The file went bad since the check: the join is undone here and at the controller, so
    // that neither side counts a membership the next start would not have.
    std::unique_ptr<Network> joined = std::move(d.store.networks.back());
    d.store.networks.pop_back();
    d.store.networksListed = listed;
    (void)ctl(*joined, "POST", "/api/v1/leave", nullptr, joined->Token.reveal());  // best effort, as any leave
    return jsonError(w, 500, err.message());
  }
  jsonOut(w, 200, out);
}

void handleLeave(Daemon& d, http::Request& r, http::Response& w) {
  ApiRequest req = decodeRequest(r);
  MutexLock lk(d.mu);
  auto& nets = d.store.networks;
  auto it = std::find_if(nets.begin(), nets.end(), [&](const auto& n) { return n->ID == req.NetworkID; });
  if (it == nets.end()) return jsonError(w, 404, kNotMember);
  // Out of the file before anything else: a network the file still holds would join again at
  // the next start, after the controller had let the device go.
  size_t at = size_t(it - nets.begin());
  std::unique_ptr<Network> n = std::move(*it);
  nets.erase(it);
  if (Error err = saveState(d)) {
    nets.insert(nets.begin() + std::ptrdiff_t(at), std::move(n));
    return jsonError(w, 500, err.message());
  }
  // The controller's answer does not matter: the device has left either way.
  (void)ctl(*n, "POST", "/api/v1/leave", nullptr, n->Token.reveal());
  closeProxy(d, n->ID);
  d.eng->Down(*n);
  d.stat.erase(n->ID);
  keepLockdown(d);
  jsonOK(w);
}

Mux routes(Daemon& d) {
  Mux m;
  auto bind = [&d](void (*h)(Daemon&, http::Request&, http::Response&)) {
    return [&d, h](http::Request& r, http::Response& w) { h(d, r, w); };
  };
  m["/status"] = bind(handleStatus);
  m["/join"] = bind(handleJoin);
  m["/exit-offer"] = settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
#ifdef __APPLE__
    // The engine cannot share the connection here (no NAT of our own on macOS).
    if (req.On) return "Sharing internet is supported on Linux servers only";
#endif
    n.ExitOffer = req.On;
    return "";
  });
  m["/use-exit"] = settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    n.ExitVia = req.DeviceID;
    return "";
  });
  m["/lockdown"] = settingEndpoint(d, [](Network& n, const ApiRequest& req) -> std::string {
    n.Lockdown = req.On;
    return "";
  });
  m["/leave"] = bind(handleLeave);
  proxyHandlers(d, m);
  return m;
}

// The host a request names, reduced to what loopbackHost judges.
std::string requestHost(const std::string& named) {
  if (auto hp = splitHostPort(named)) return hp->host;
  std::string h = named;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  return h;
}

// The guard's refusals end the connection: a client without the token gets no kept-alive
// connection to hold one of the server's few places with.
void refuse(http::Response& w, int status, const std::string& message) {
  jsonError(w, status, message);
  w.close = true;
}

}  // namespace

bool tokenOK(const Secret& token, std::string_view presented) { return token.matches(presented); }

http::Handler apiHandler(Daemon& d) {
  auto mux = std::make_shared<Mux>(routes(d));
  return [&d, mux](http::Request& r, http::Response& w) {
    if (!r.header("Origin").empty()) return refuse(w, 403, "browser requests are not allowed");
    if (!r.head.host.empty() && !loopbackHost(requestHost(r.head.host))) return refuse(w, 403, "bad host");
    if (!tokenOK(d.token, r.header("X-Tavrin-Token"))) return refuse(w, 401, "bad token");

    auto route = mux->find(r.path());
    if (route == mux->end()) {
      w.status = 404;
      w.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
      w.body = "404 page not found\n";
      return;
    }
    route->second(r, w);
  };
}

}  // namespace tavrin
