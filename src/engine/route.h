#pragma once
// The system side of tunnels: route lookups, host routes, the split default routes of exit
// routing and the NAT hook (serving itself is serve.h), one set of commands per platform, all
// through the command runner of command.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serve.h"
#include "net/addr.h"
#include "store/state.h"
#include "util/error.h"

namespace tavrin {

class RouteRecord;

// One pinned host route: dst reached through gw on dev (gw empty: straight out of dev).
struct hostRoute {
  std::string dst;
  std::string gw;
  std::string dev;
};

// The route the system would use for an address.
struct routeVia {
  std::string gw;  // empty when the address is reached on the interface directly
  std::string dev;
};

// One platform's commands. Deletions never fail: a route already gone does no harm.
struct SystemOps {
  Error (*configureInterface)(const std::string& name, const std::string& ip, int64_t prefix,
                              const std::string& cidr);
  Result<routeVia> (*defaultVia)(const std::string& addr);
  // The IPv4 default route of the main table itself, whatever more specific routes (an exit's
  // split routes) cover the internet on top of it.
  Result<routeVia> (*underlyingDefault)();
  Error (*addHostRoute)(const std::string& dst, const std::string& gw, const std::string& dev);
  void (*delHostRoute)(const std::string& dst, const std::string& gw, const std::string& dev);
  Error (*addSplitDefault)(const std::string& dev);
  void (*delSplitDefault)(const std::string& dev);
  // Serving as an exit: record keeps what serving changes in the system beyond its own rules
  // (the IPv4 forwarding setting it found) until that is put back.
  Error (*serveNAT)(bool on, const std::string& dev, const std::string& cidr,
                    const std::string& tag, RouteRecord& record);
  // Makes global IPv6 (kV6Block) fail at once while an exit carries IPv4, so that nothing
  // leaves around the exit; the removal is quiet.
  Error (*addV6Block)();
  void (*delV6Block)();
  // Removes what serving as an exit left behind when the process ended without switching it
  // off; returns how many leftovers it removed.
  size_t (*clearServed)();
  // Puts IPv4 forwarding back to a setting a route record kept (see forwardingEntry).
  void (*restoreForwarding)(const std::string& value);
};

// The range that holds every global IPv6 address.
inline constexpr std::string_view kV6Block = "2000::/3";

// The commands of macOS (route, ifconfig) and of Linux (iproute2), both built everywhere.
namespace darwin {
const SystemOps& ops();
// The address the default route sends from (its interface address), read from
// `route -n -v get default`; "" when it shows none.
std::string defaultRouteSource();
// That address in the output of `route -n -v get`: the last address list whose names include
// IFA, when that entry is an IPv4 address.
std::string routeInterfaceAddress(std::string_view routeGetOutput);
}  // namespace darwin
namespace linuxnet {
const SystemOps& ops();
// The default route with the lowest metric in the text of /proc/net/route.
Result<routeVia> defaultRouteIn(std::string_view procNetRoute);
// The preferred source ("src") of the main table's IPv4 default route through dev, over
// rtnetlink; "" when it names none. Linux only (route_source_linux.cpp).
std::string defaultRouteSource(const std::string& dev);
}  // namespace linuxnet

// The commands of the platform this binary was built for.
const SystemOps& hostSystem();

// The device's LAN address: the source address the underlying default route prefers, where it
// names one; otherwise the IPv4 address of the interface that carries that route (the one on
// the gateway's subnet when there are several); "" when there is no default route. An exit's
// split routes do not change it, so switching an exit on or off is not a change of LAN.
std::string lanIP();

// The subnets of the interface that carries the underlying default route, IPv4 and IPv6
// (link-local ones left out): the LAN the device sits on. None without a default route.
std::vector<Prefix> lanSubnets();

}  // namespace tavrin
