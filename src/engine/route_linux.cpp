// Linux: the same route jobs with iproute2. The route lookup reads `ip -4 route get`; host
// routes are /32 routes. Plain code over the command runner, so it builds and is tested
// everywhere.
#include <string>
#include <string_view>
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

}  // namespace

const SystemOps& ops() {
  static const SystemOps o{configureInterface, defaultVia,      addHostRoute, delHostRoute,
                           addSplitDefault,    delSplitDefault, serveNAT};
  return o;
}

}  // namespace tavrin::linuxnet
