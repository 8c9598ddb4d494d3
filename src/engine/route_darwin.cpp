// macOS: route lookups with `route -n get`, host and split default routes with /sbin/route.
// Plain code over the command runner, so it builds and is tested everywhere.
#include <string>
#include <string_view>
#include <vector>

#include "engine/iface.h"
#include "engine/route.h"
#include "net/addr.h"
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
// Never serving, this system never records a forwarding setting to put back.
void restoreForwarding(const std::string&) {}

std::vector<std::string_view> fields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t end = s.find(sep);
    std::string_view f = trimSpace(s.substr(0, end));
    if (!f.empty()) out.push_back(f);
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end + 1);
  }
}

}  // namespace

std::string routeInterfaceAddress(std::string_view out) {
  std::vector<std::string_view> lines = fields(out, '\n');
  std::string found;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // "sockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>", then the addresses in that order.
    if (!hasPrefix(lines[i], "sockaddrs:")) continue;
    std::string_view names = lines[i];
    size_t open = names.find('<'), close = names.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::vector<std::string_view> kinds = fields(names.substr(open + 1, close - open - 1), ',');
    std::vector<std::string_view> values = fields(lines[i + 1], ' ');
    if (kinds.size() != values.size()) continue;
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (kinds[k] != "IFA") continue;
      auto ip = parseIP(values[k]);
      if (ip && ip->is4()) found = ip->str();
    }
  }
  return found;
}

std::string defaultRouteSource() {
  CmdResult res = runCommand("/sbin/route", {"-n", "-v", "get", "default"});
  return res.ok ? routeInterfaceAddress(res.output) : "";
}

const SystemOps& ops() {
  static const SystemOps o{configureInterface, defaultVia,      underlyingDefault, addHostRoute,
                           delHostRoute,       addSplitDefault, delSplitDefault,   tavrin::serveNAT,
                           addV6Block,         delV6Block,      clearServed,
                           restoreForwarding};
  return o;
}

}  // namespace tavrin::darwin
