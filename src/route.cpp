// Exit routing and serving of the engine's tunnels: two routes that together cover IPv4 and
// beat the system's default route, after host routes that keep the exit's endpoint and the
// controller on the network the device is really on. Platform commands come from SystemOps.
#include "route.h"

#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "engine_unix.h"
#include "net/resolve.h"

namespace tavrin {
namespace {

// host -> the IPv4 addresses of its last lookup that found any. Only used under the daemon's
// lock, so it needs none of its own.
std::map<std::string, std::vector<std::string>> pinCache;

bool isIPv4Text(const std::string& s) {
  auto ip = parseIP(s);
  return ip && (ip->is4() || ip->is4in6());
}

// The host name of a URL as a URL parser reports it: no user part, no port, no brackets. Empty
// when the text has no authority part.
std::string urlHostname(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; i++) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  if (url.compare(colon + 1, 2, "//") != 0) return "";
  std::string auth = url.substr(colon + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) return "";
    std::string rest = auth.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "";
    return auth.substr(1, close - 1);
  }
  if (size_t c = auth.rfind(':'); c != std::string::npos) {
    for (size_t i = c + 1; i < auth.size(); i++)
      if (!std::isdigit(static_cast<unsigned char>(auth[i]))) return "";  // not a URL
    auth = auth.substr(0, c);
  }
  return auth;
}

Result<std::vector<IP>> systemLookup(const std::string& host) { return lookupIP(Context(), host); }

}  // namespace

Error serveNAT(bool on, const std::string&, const std::string&, const std::string&) {
  if (on) return Error("sharing internet is supported on Linux servers only");
  return {};
}

const SystemOps& hostSystem() {
#ifdef __APPLE__
  return darwin::ops();
#else
  return linuxnet::ops();
#endif
}

std::vector<std::string> controllerPins(const Network& n) { return controllerPins(n, systemLookup); }

std::vector<std::string> controllerPins(const Network& n, const HostLookup& lookup) {
  std::string host = urlHostname(n.Controller);
  if (host.empty()) return {};
  if (auto ips = lookup(host)) {
    std::vector<std::string> v4;
    for (const IP& ip : *ips)
      if (ip.is4() || ip.is4in6()) v4.push_back(ip.unmap().str());
    if (!v4.empty()) pinCache[host] = std::move(v4);
  }
  auto it = pinCache.find(host);
  return it == pinCache.end() ? std::vector<std::string>{} : it->second;
}

void tunnel::unroute(const SystemOps& sys) {
  if (!routed) return;
  sys.delSplitDefault(name);
  for (const hostRoute& r : pinned) sys.delHostRoute(r.dst, r.gw, r.dev);
  routed = false;
  routeEP.clear();
  pinned.clear();
}

Error userEngine::Route(const Network& n, bool on, const std::string& endpoint,
                        const std::vector<std::string>& pins) {
  auto tn = get(n);
  if (!tn) return Error("tunnel is not up");
  std::lock_guard lk(tn->mu);
  if (!on) {
    tn->unroute(sys_);
    return {};
  }
  if (tn->routed && tn->routeEP == endpoint) return {};
  // The routes of an earlier endpoint go first, so the lookups see the system's own routes.
  tn->unroute(sys_);

  std::vector<std::string> candidates;
  auto hp = splitHostPort(endpoint);
  candidates.push_back(hp ? hp->host : endpoint);
  candidates.insert(candidates.end(), pins.begin(), pins.end());

  std::set<std::string> handled;
  std::vector<hostRoute> made;
  auto rollback = [&] {
    for (const hostRoute& r : made) sys_.delHostRoute(r.dst, r.gw, r.dev);
  };
  for (const std::string& c : candidates) {
    if (!isIPv4Text(c) || !handled.insert(c).second) continue;
    auto via = sys_.defaultVia(c);
    if (!via) {
      rollback();
      return via.error();
    }
    if (via->dev == tn->name) {
      rollback();
      return Error("refusing to route " + c + " through the tunnel itself");
    }
    if (auto err = sys_.addHostRoute(c, via->gw, via->dev)) {
      rollback();
      return err;
    }
    made.push_back({c, via->gw, via->dev});
  }
  if (auto err = sys_.addSplitDefault(tn->name)) {
    sys_.delSplitDefault(tn->name);  // the first half may be in place
    rollback();
    return err;
  }
  tn->routed = true;
  tn->routeEP = endpoint;
  tn->pinned = std::move(made);
  return {};
}

void userEngine::Refresh(const Network& n) {
  auto tn = get(n);
  if (!tn) return;
  {
    std::lock_guard lk(tn->mu);
    tn->unroute(sys_);
  }
  (void)tn->dev->rebind();
}

Error userEngine::Serve(const Network& n, const std::string& cidr, bool on) {
  auto tn = get(n);
  if (!tn) return Error("tunnel is not up");
  std::lock_guard lk(tn->mu);
  if (auto err = sys_.serveNAT(on, tn->name, cidr, tn->tag)) return err;
  tn->serving = on;
  return {};
}

}  // namespace tavrin
