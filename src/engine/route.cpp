// The system side shared by every platform: the command set this binary runs with, the exit
// serving hook of platforms that cannot share their connection, and the device's LAN address.
#include "engine/route.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tavrin {

Error serveNAT(bool on, const std::string&, const std::string&, const std::string&, RouteRecord&) {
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

namespace {

// The source the underlying default route names, if any.
std::string preferredSource([[maybe_unused]] const routeVia& via) {
#ifdef __APPLE__
  return darwin::defaultRouteSource();
#else
  return linuxnet::defaultRouteSource(via.dev);
#endif
}

// The length of a network mask (leading one bits); a mask with a gap counts to its first zero.
int maskLength(const sockaddr* mask, size_t bytes) {
  const uint8_t* m = nullptr;
  // Read by the family of the address it belongs to: BSD leaves the family of masks unset.
  if (bytes == 4) m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
  else m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int len = 0;
  for (size_t k = 0; k < bytes; ++k) {
    for (int bit = 7; bit >= 0; --bit) {
      if (!(m[k] >> bit & 1)) return len;
      ++len;
    }
  }
  return len;
}

}  // namespace

std::vector<Prefix> lanSubnets() {
  auto via = hostSystem().underlyingDefault();
  if (!via) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<Prefix> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask || via->dev != a->ifa_name) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    IP addr = fromSockaddr(a->ifa_addr).ip.unmap();
    const uint8_t* b = addr.bytes();
    bool linkLocal = addr.is4() ? (b[0] == 169 && b[1] == 254) : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    if (!addr.valid() || linkLocal) continue;
    Prefix p(addr, maskLength(a->ifa_netmask, family == AF_INET ? 4 : 16));
    if (p.valid()) out.push_back(p.masked());
  }
  ::freeifaddrs(list);
  return out;
}

std::string lanIP() {
  auto via = hostSystem().underlyingDefault();
  if (!via) return "";
  if (std::string src = preferredSource(*via); !src.empty()) return src;
  IP gw;
  if (auto g = parseIP(via->gw)) gw = g->unmap();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string first, onGatewaySubnet;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || via->dev != a->ifa_name) continue;
    IP addr = fromSockaddr(a->ifa_addr).ip;
    if (first.empty()) first = addr.str();
    if (!gw.is4() || !a->ifa_netmask || !onGatewaySubnet.empty()) continue;
    // Read as sockaddr_in whatever its family says: BSD leaves the family of masks unset.
    const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr);
    bool same = true;
    for (int k = 0; k < 4; ++k) same = same && ((addr.bytes()[k] ^ gw.bytes()[k]) & m[k]) == 0;
    if (same) onGatewaySubnet = addr.str();
  }
  ::freeifaddrs(list);
  return onGatewaySubnet.empty() ? first : onGatewaySubnet;
}

}  // namespace tavrin
