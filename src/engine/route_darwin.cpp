// macOS: route lookups with `route -n get`, host and split default routes with /sbin/route.
// Plain code over the command runner, so it builds and is tested everywhere.
#include <string>
#include <string_view>

#include "engine/iface.h"
#include "engine/route.h"
#include "util/text.h"

namespace tavrin::darwin {
namespace {

Result<routeVia> defaultVia(const std::string& addr) {
  CmdResult res = runCommand("/sbin/route", {"-n", "get", addr});
  if (!res.ok)
    return Error("route lookup for " + addr + " failed: " + std::string(trimSpace(res.output)));
  routeVia via;
  std::string_view out = res.output;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = trimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string value(trimSpace(line.substr(colon + 1)));
    if (key == "gateway") via.gw = value;
    if (key == "interface") via.dev = value;
  }
  // A directly attached destination names its link, not a gateway.
  if (hasPrefix(via.gw, "link#")) via.gw.clear();
  if (via.dev.empty()) return Error("could not find the network interface for " + addr);
  return via;
}

// `route get default` asks for the default entry itself (netmask 0), not for the route that
// would carry an address, so an exit's split routes do not hide it.
Result<routeVia> underlyingDefault() { return defaultVia("default"); }

Error addHostRoute(const std::string& dst, const std::string& gw, const std::string& dev) {
  shQuiet("/sbin/route", {"-q", "-n", "delete", "-host", dst});
  if (!gw.empty()) return sh("/sbin/route", {"-q", "-n", "add", "-host", dst, gw});
  return sh("/sbin/route", {"-q", "-n", "add", "-host", dst, "-interface", dev});
}

void delHostRoute(const std::string& dst, const std::string&, const std::string&) {
  shQuiet("/sbin/route", {"-q", "-n", "delete", "-host", dst});
}

Error addSplitDefault(const std::string& dev) {
  for (const char* net : {"0.0.0.0/1", "128.0.0.0/1"})
    if (auto err = sh("/sbin/route", {"-q", "-n", "add", "-net", net, "-interface", dev})) return err;
  return {};
}

void delSplitDefault(const std::string& dev) {
  for (const char* net : {"0.0.0.0/1", "128.0.0.0/1"})
    shQuiet("/sbin/route", {"-q", "-n", "delete", "-net", net, "-interface", dev});
}

// A reject route answers at once with "network is unreachable"; a blackhole would leave
// connections waiting for their time-out.
Error addV6Block() {
  return sh("/sbin/route", {"-q", "-n", "add", "-inet6", "-net", std::string(kV6Block), "::1", "-reject"});
}

void delV6Block() { shQuiet("/sbin/route", {"-q", "-n", "delete", "-inet6", "-net", std::string(kV6Block)}); }

// Serving is refused here, so it never leaves anything behind.
size_t clearServed() { return 0; }

}  // namespace

const SystemOps& ops() {
  static const SystemOps o{configureInterface, defaultVia,      underlyingDefault, addHostRoute,
                           delHostRoute,       addSplitDefault, delSplitDefault,   tavrin::serveNAT,
                           addV6Block,         delV6Block,      clearServed};
  return o;
}

}  // namespace tavrin::darwin
