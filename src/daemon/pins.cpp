// The controller addresses that exit routing keeps outside the tunnel, so a device whose
// internet goes through an exit still reaches its controller directly.
#include <map>

#include "daemon/pins.h"
#include "net/resolve.h"
#include "net/url.h"
#include "util/mutex.h"

namespace tavrin {
namespace {

// host -> the IPv4 addresses of its last lookup that found any. Global because the addresses
// are the process's memory of the controllers' names, kept across networks and records (and
// controllerPins is a free function the daemon and tests call). The daemon calls it under its
// own lock; the cache still has a leaf lock of its own, so the analysis can check it here.
// The lookup runs outside it.
struct PinCache {
  Mutex mu;
  std::map<std::string, std::vector<std::string>> hosts TAVRIN_GUARDED_BY(mu);
};
PinCache pinCache;

Result<std::vector<IP>> systemLookup(const std::string& host) { return lookupIP(Context(), host); }

}  // namespace

std::vector<std::string> controllerPins(const Network& n) { return controllerPins(n, systemLookup); }

std::vector<std::string> knownControllerPins(const Network& n) {
  {
    MutexLock lk(pinCache.mu);
    auto it = pinCache.hosts.find(urlHost(n.Controller));
    if (it != pinCache.hosts.end()) return it->second;
  }
  return controllerPins(n);
}

std::vector<std::string> controllerPins(const Network& n, const HostLookup& lookup) {
  std::string host = urlHost(n.Controller);
  if (host.empty()) return {};
  if (auto ips = lookup(host)) {
    std::vector<std::string> v4;
    for (const IP& ip : *ips)
      if (ip.is4() || ip.is4in6()) v4.push_back(ip.unmap().str());
    if (!v4.empty()) {
      MutexLock lk(pinCache.mu);
      pinCache.hosts[host] = std::move(v4);
    }
  }
  MutexLock lk(pinCache.mu);
  auto it = pinCache.hosts.find(host);
  return it == pinCache.hosts.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace tavrin
