// The controller addresses that exit routing keeps outside the tunnel, so a device whose
// internet goes through an exit still reaches its controller directly.
#include <cctype>
#include <map>

#include "daemon/daemon.h"
#include "net/resolve.h"

namespace tavrin {
namespace {

// host -> the IPv4 addresses of its last lookup that found any. Only used under the daemon's
// lock, so it needs none of its own.
std::map<std::string, std::vector<std::string>> pinCache;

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

}  // namespace tavrin
