// The controller addresses that exit routing keeps outside the tunnel, so a device whose
// internet goes through an exit still reaches its controller directly.
#include <map>

#include "daemon/pins.h"
#include "net/resolve.h"
#include "net/url.h"

namespace tavrin {
namespace {

// host -> the IPv4 addresses of its last lookup that found any. Only used under the daemon's
// lock, so it needs none of its own.
std::map<std::string, std::vector<std::string>> pinCache;

Result<std::vector<IP>> systemLookup(const std::string& host) { return lookupIP(Context(), host); }

}  // namespace

std::vector<std::string> controllerPins(const Network& n) { return controllerPins(n, systemLookup); }

std::vector<std::string> controllerPins(const Network& n, const HostLookup& lookup) {
  std::string host = urlHost(n.Controller);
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

}  // namespace tavrin
