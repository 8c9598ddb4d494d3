// The local API frame: the guard every request passes, the routes, body
// reading and the one reply writer, plus the network endpoints.
#include "daemon_api.h"

#include <functional>
#include <map>

#include "secfile.h"
#include "util/crypto.h"
#include "util/json.h"

namespace tavrin {

namespace {

constexpr size_t kBodyLimit = 65536;
// How long a network in d.gone stays in the status reply, counted from its goneAt.
constexpr auto kGoneFor = std::chrono::seconds(90);

using Route = std::function<void(http::Request&, http::Response&)>;

// Assigns the whole header list, so headers set on the response earlier are lost.
void jsonOut(http::Response& w, int status, const OJson& value) {
  w.status = status;
  w.headers = {{"Content-Type", "application/json"}};
  w.body = encodeJSON(value) + "\n";
}

OJson errorBody(const std::string& message) {
  OJson j = OJson::object();
  j["error"] = message;
  return j;
}

// Reads the body through the limit and decodes its first JSON value. Any
// failure leaves an empty object, so every field reads as its zero value.
[[maybe_unused]] OJson readBody(http::Request& r) {
  // A request without a body reader gives empty text, which fails to parse and so ends as the
  // empty object too.
  std::string body = r.readBody ? r.readBody(kBodyLimit) : std::string();
  auto parsed = parseFirstJSON(body);
  if (!parsed || !parsed->is_object()) return OJson::object();
  return std::move(*parsed);
}

OJson peerStJSON(const PeerSt& p) {
  OJson j = OJson::object();
  j["name"] = p.Name;
  j["os"] = p.OS;
  j["ip"] = p.IP;
  j["endpoint"] = p.Endpoint;
  j["online"] = p.Online;
  j["direct"] = p.Direct;
  j["last_handshake"] = p.Handshake;
  j["rx"] = p.Rx;
  j["tx"] = p.Tx;
  return j;
}

OJson exitNodesJSON(const std::vector<ExitNode>& nodes) {
  // No nodes is written as null rather than [], unlike "peers", which is an array even when empty.
  if (nodes.empty()) return nullptr;
  OJson list = OJson::array();
  for (const auto& e : nodes) {
    OJson j = OJson::object();
    j["device_id"] = e.DeviceID;
    j["name"] = e.Name;
    j["online"] = e.Online;
    list.push_back(std::move(j));
  }
  return list;
}

OJson netStatusJSON(const NetStatus& s) {
  OJson j = OJson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["status"] = s.Status;
  j["controller"] = s.Controller;
  j["device"] = s.Device;
  j["ip"] = s.IP;
  j["cidr"] = s.CIDR;
  j["interface"] = s.Interface;
  // The key is left out when there is no error, so its presence alone tells a client that
  // something failed.
  if (!s.Error.empty()) j["error"] = s.Error;
  OJson peers = OJson::array();
  for (const auto& p : s.Peers) peers.push_back(peerStJSON(p));
  j["peers"] = std::move(peers);
  j["exit_offer"] = s.ExitOffer;
  j["exit_offer_state"] = s.ExitOfferState;
  j["exit_via"] = s.ExitVia;
  j["exit_default"] = s.ExitDefault;
  j["exit_effective"] = s.ExitEffective;
  j["exit_state"] = s.ExitState;
  j["exit_nodes"] = exitNodesJSON(s.ExitNodes);
  j["mode"] = s.Mode;
  j["proxy_addr"] = s.ProxyAddr;
  j["proxy_via"] = s.ProxyVia;
  j["proxy_state"] = s.ProxyState;
  j["proxy_nodes"] = exitNodesJSON(s.ProxyNodes);
  j["proxy_offer"] = s.ProxyOffer;
  j["proxy_offer_state"] = s.ProxyOfferState;
  return j;
}

void handleStatus(Daemon& d, http::Request&, http::Response& w) {
  // Held until the reply is encoded, because the loops read the store, the live status records and
  // d.gone, and also erase from d.gone.
  std::lock_guard lk(d.mu);
  OJson nets = OJson::array();
  for (const auto& n : d.store.networks) nets.push_back(netStatusJSON(d.status(*n)));
  if (d.gone) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = d.gone->begin(); it != d.gone->end();) {
      // Expired entries are pruned here, while answering: at 89 seconds a network is still listed,
      // at 90 it is erased. Because erase returns the next iterator, only the other branch
      // advances it.
      if (now - it->second->goneAt >= kGoneFor) {
        it = d.gone->erase(it);
      } else {
        nets.push_back(netStatusJSON(*it->second));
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

// Maps exact paths to handlers. The lambdas hold the daemon by reference, so it must outlive the
// map and whatever handler carries it.
std::map<std::string, Route> routes(Daemon& d) {
  std::map<std::string, Route> m;
  m["/status"] = [&d](http::Request& r, http::Response& w) { handleStatus(d, r, w); };
  return m;
}

// The host a request names, reduced to what loopbackHost judges.
std::string requestHost(const std::string& named) {
  std::string host, port;
  if (splitHostPort(named, host, port)) return host;
  // Reached when the text does not split into host and port, as with a bare name or address.
  // Brackets are stripped from both ends, so "[::1]" becomes "::1".
  std::string h = named;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  return h;
}

}  // namespace

// An empty token on either side is refused, so a daemon without a token admits nobody. Comparing
// SHA-256 digests gives both sides the same 32 bytes whatever the length presented, and the
// constant-time comparison does not reveal where they first differ.
bool tokenOK(const std::string& token, const std::string& presented) {
  if (token.empty() || presented.empty()) return false;
  auto a = sha256(presented), b = sha256(token);
  return constantTimeEqual(a.data(), b.data(), a.size());
}

http::Handler apiHandler(Daemon& d) {
  // Shared because the handler may be copied: the copies use one route table, which is only read
  // once built.
  auto mux = std::make_shared<std::map<std::string, Route>>(routes(d));
  return [&d, mux](http::Request& r, http::Response& w) {
    // The checks run in order: Origin, host, token, then route. A caller without the token
    // therefore gets 401 for known and unknown paths alike, and no handler runs before all three
    // have passed.
    if (!r.header("Origin").empty()) return jsonOut(w, 403, errorBody("browser requests are not allowed"));
    // A request that names no host skips this check and still has to present the token.
    if (!r.head.host.empty() && !loopbackHost(requestHost(r.head.host)))
      return jsonOut(w, 403, errorBody("bad host"));
    if (!tokenOK(d.token, r.header("X-Tavrin-Token"))) return jsonOut(w, 401, errorBody("bad token"));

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
