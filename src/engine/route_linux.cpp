// Linux: the same route jobs with iproute2. The route lookup reads `ip -4 route get`, the
// default route /proc/net/route; host routes are /32 routes; global IPv6 is held back with an
// unreachable route. Plain code over the command runner, so it builds and is tested everywhere.
// Serving as an exit is in serve_linux.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/iface.h"
#include "net/addr.h"
#include "engine/route.h"
#include "util/text.h"

namespace tavrin::linuxnet {
namespace {

// iproute2 takes IPv4 addresses in dotted form only; an IPv4-mapped text is unmapped for it.
std::string dotted(const std::string& addr) {
  auto ip = parseIP(addr);
  return ip && ip->is4in6() ? ip->unmap().str() : addr;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = trimSpace(s);
    if (s.empty()) return out;
    size_t end = s.find_first_of(" \t\r\n\v\f");
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end);
  }
}

Result<routeVia> defaultVia(const std::string& addr) {
  CmdResult res = runCommand(ipPath(), {"-4", "route", "get", dotted(addr)});
  if (!res.ok)
    return Error("route lookup for " + addr + " failed: " + std::string(trimSpace(res.output)));
  routeVia via;
  auto w = words(res.output);
  for (size_t i = 0; i + 1 < w.size(); i++) {
    if (w[i] == "via") via.gw = std::string(w[i + 1]);
    if (w[i] == "dev") via.dev = std::string(w[i + 1]);
  }
  if (via.dev.empty()) return Error("could not find the network interface for " + addr);
  return via;
}

// /proc/net/route lists the main table in key order, so the default routes come first; reading
// stops after them, however large the table.
Result<routeVia> underlyingDefault() {
  std::FILE* f = std::fopen("/proc/net/route", "re");
  if (!f) return Error("cannot read /proc/net/route");
  std::string text;
  char line[512];
  for (int n = 0; n < 64 && std::fgets(line, sizeof line, f); ++n) {
    auto w = words(line);
    if (n > 0 && w.size() > 1 && w[1] != "00000000") break;
    text += line;
  }
  std::fclose(f);
  return defaultRouteIn(text);
}

Error addHostRoute(const std::string& dst, const std::string& gw, const std::string& dev) {
  std::string host = dotted(dst) + "/32";
  shQuiet(ipPath(), {"-4", "route", "del", host});
  if (!gw.empty()) return sh(ipPath(), {"-4", "route", "add", host, "via", gw, "dev", dev});
  return sh(ipPath(), {"-4", "route", "add", host, "dev", dev});
}

void delHostRoute(const std::string& dst, const std::string&, const std::string&) {
  shQuiet(ipPath(), {"-4", "route", "del", dotted(dst) + "/32"});
}

Error addSplitDefault(const std::string& dev) {
  for (const char* net : {"0.0.0.0/1", "128.0.0.0/1"})
    if (auto err = sh(ipPath(), {"-4", "route", "add", net, "dev", dev})) return err;
  return {};
}

void delSplitDefault(const std::string& dev) {
  for (const char* net : {"0.0.0.0/1", "128.0.0.0/1"})
    shQuiet(ipPath(), {"-4", "route", "del", net, "dev", dev});
}

// A kernel built or booted without IPv6 has no global IPv6 to leak.
bool kernelHasIPv6() { return access("/proc/sys/net/ipv6", F_OK) == 0; }

// An unreachable route answers at once with "network is unreachable".
Error addV6Block() {
  if (!kernelHasIPv6()) return {};
  return sh(ipPath(), {"-6", "route", "add", "unreachable", std::string(kV6Block)});
}

void delV6Block() {
  if (kernelHasIPv6()) shQuiet(ipPath(), {"-6", "route", "del", "unreachable", std::string(kV6Block)});
}

}  // namespace

Result<routeVia> defaultRouteIn(std::string_view procNetRoute) {
  constexpr unsigned long kUp = 0x1, kGateway = 0x2;
  std::optional<routeVia> best;
  unsigned long bestMetric = 0;
  bool header = true;
  while (!procNetRoute.empty()) {
    size_t nl = procNetRoute.find('\n');
    auto w = words(procNetRoute.substr(0, nl));
    procNetRoute = nl == std::string_view::npos ? std::string_view() : procNetRoute.substr(nl + 1);
    if (std::exchange(header, false) || w.size() < 8) continue;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses are the 32-bit
    // network-order value printed as a host-order hexadecimal number.
    auto hex = [](std::string_view t) { return std::strtoul(std::string(t).c_str(), nullptr, 16); };
    unsigned long flags = hex(w[3]), metric = std::strtoul(std::string(w[6]).c_str(), nullptr, 10);
    if (hex(w[1]) != 0 || hex(w[7]) != 0 || !(flags & kUp)) continue;
    if (best && metric >= bestMetric) continue;
    routeVia via;
    via.dev = std::string(w[0]);
    if (flags & kGateway) {
      in_addr gw{};
      gw.s_addr = static_cast<in_addr_t>(hex(w[2]));
      char buf[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &gw, buf, sizeof buf);
      via.gw = buf;
    }
    best = via;
    bestMetric = metric;
  }
  if (!best) return Error("no default route");
  return *best;
}

const SystemOps& ops() {
  static const SystemOps o{configureInterface, defaultVia,      underlyingDefault, addHostRoute,
                           delHostRoute,       addSplitDefault, delSplitDefault,   serveNAT,
                           addV6Block,         delV6Block,      clearServedTables,
                           restoreForwarding};
  return o;
}

}  // namespace tavrin::linuxnet
