// The lockdown rules as nftables and pf text. Only what a device needs besides its tunnels is
// let out: loopback, link-local addresses and the link's own multicast (neighbour discovery,
// the router's announcements), DHCP, the LAN of the underlying default route (the router,
// printers), the tunnels' UDP to their peers and the controllers. The rest is refused at once
// (a TCP reset, an ICMP "administratively prohibited"), so applications fail fast instead of
// waiting for a timeout. Forwarded traffic is held to the same list.
#include <charconv>
#include <string>

#include "engine/ifname.h"
#include "engine/lockdown.h"
#include "util/text.h"

namespace tavrin::lockdown {
namespace {

// Always reachable: on the link itself, never routed beyond it.
constexpr std::string_view kLinkLocal4 = "169.254.0.0/16";
constexpr std::string_view kLinkLocal6 = "fe80::/10";
constexpr std::string_view kLocalControl4 = "224.0.0.0/24";  // IGMP, mDNS, the routers' groups
constexpr std::string_view kLinkMulticast6 = "ff02::/16";    // neighbour discovery, DHCPv6
constexpr std::string_view kBroadcast4 = "255.255.255.255";

// Caps that keep a ruleset the size of what a device has; more than this is not a device's
// configuration but a fault upstream.
constexpr size_t kMaxTunnels = 256;
constexpr size_t kMaxAddresses = 4096;

Error check(const Allowances& a) {
  if (a.tunnels.size() > kMaxTunnels)
    return Error("too many tunnels for the lockdown rules", ErrKind::Malformed);
  if (a.peers.size() + a.controllers.size() + a.lan.size() > kMaxAddresses)
    return Error("too many addresses for the lockdown rules", ErrKind::Malformed);
  for (const std::string& t : a.tunnels)
    if (!plainIfName(t)) return Error("interface " + t + " is not an interface name", ErrKind::Malformed);
  for (const IPPort& p : a.peers)
    if (!p.valid() || p.port == 0) return Error("a peer endpoint without address or port", ErrKind::Malformed);
  for (const IPPort& p : a.controllers)
    if (!p.valid() || p.port == 0)
      return Error("a controller address without address or port", ErrKind::Malformed);
  for (const Prefix& p : a.lan)
    if (!p.valid()) return Error("a LAN subnet that is not a prefix", ErrKind::Malformed);
  return {};
}

// One thing let out, in the terms both firewalls share: through some interfaces, or to a
// destination (any when empty) of one family, optionally of one protocol and its ports.
struct Pass {
  std::vector<std::string> ifaces = {};
  bool v6 = false;
  std::string to = {};
  std::string proto = {};
  uint16_t fromPort = 0, toPort = 0;
};

// Everything lockdown lets out, in order; loopback is the loopback interface's name.
std::vector<Pass> passes(const Allowances& a, const std::string& loopback) {
  std::vector<Pass> out;
  out.push_back({.ifaces = {loopback}});
  if (!a.tunnels.empty()) out.push_back({.ifaces = a.tunnels});
  out.push_back({.to = std::string(kLinkLocal4)});
  out.push_back({.v6 = true, .to = std::string(kLinkLocal6)});
  out.push_back({.to = std::string(kLocalControl4)});
  out.push_back({.v6 = true, .to = std::string(kLinkMulticast6)});
  out.push_back({.to = std::string(kBroadcast4)});
  out.push_back({.proto = "udp", .fromPort = 68, .toPort = 67});
  out.push_back({.v6 = true, .proto = "udp", .fromPort = 546, .toPort = 547});
  for (const Prefix& p : a.lan) out.push_back({.v6 = !p.addr().is4(), .to = p.masked().str()});
  for (const IPPort& p : a.peers) out.push_back({.v6 = !p.ip.is4(), .to = p.ip.str(), .proto = "udp", .toPort = p.port});
  for (const IPPort& p : a.controllers)
    out.push_back({.v6 = !p.ip.is4(), .to = p.ip.str(), .proto = "tcp", .toPort = p.port});
  return out;
}

std::string nftRule(const Pass& p) {
  std::string r;
  if (!p.ifaces.empty()) {
    r = "oifname ";
    if (p.ifaces.size() == 1) {
      r += "\"" + p.ifaces[0] + "\"";
    } else {
      r += "{ ";
      for (size_t i = 0; i < p.ifaces.size(); i++) r += (i ? ", \"" : "\"") + p.ifaces[i] + "\"";
      r += " }";
    }
    return r + " accept";
  }
  auto part = [&r](const std::string& s) { r += (r.empty() ? "" : " ") + s; };
  if (!p.to.empty()) part(std::string(p.v6 ? "ip6" : "ip") + " daddr " + p.to);
  if (p.fromPort) part(p.proto + " sport " + std::to_string(p.fromPort));
  if (p.toPort) part(p.proto + " dport " + std::to_string(p.toPort));
  return r + " accept";
}

std::string pfRule(const Pass& p) {
  std::string r = "pass out quick";
  if (!p.ifaces.empty()) {
    r += " on ";
    if (p.ifaces.size() == 1) {
      r += p.ifaces[0];
    } else {
      r += "{";
      for (const std::string& i : p.ifaces) r += " " + i;
      r += " }";
    }
    return r + " all";
  }
  r += p.v6 ? " inet6" : " inet";
  if (!p.proto.empty()) r += " proto " + p.proto;
  if (p.fromPort) r += " from any port " + std::to_string(p.fromPort);
  r += " to " + (p.to.empty() ? std::string("any") : p.to);
  if (p.toPort) r += " port " + std::to_string(p.toPort);
  return r;
}

// One base chain's rules, the same for what the device sends and what it forwards.
void nftChainBody(const Allowances& a, std::string& out) {
  for (const Pass& p : passes(a, "lo")) out += "\t\t" + nftRule(p) + "\n";
  out += "\t\tmeta l4proto tcp reject with tcp reset\n";
  out += "\t\treject with icmpx admin-prohibited\n";
}

}  // namespace

Result<std::string> nftRuleset(const Allowances& allow) {
  if (Error e = check(allow)) return e;
  std::string t(kNftTable);
  // Declaring the table first makes the deletion valid when there is none yet; all three lines
  // are one transaction.
  std::string out = "table inet " + t + "\ndelete table inet " + t + "\ntable inet " + t + " {\n";
  out += "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n";
  nftChainBody(allow, out);
  out += "\t}\n\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n";
  nftChainBody(allow, out);
  out += "\t}\n}\n";
  return out;
}

std::string nftRemoval() {
  std::string t(kNftTable);
  return "table inet " + t + "\ndelete table inet " + t + "\n";
}

Result<std::string> pfRules(const Allowances& allow, std::string_view loopback) {
  if (Error e = check(allow)) return e;
  if (!plainIfName(loopback))
    return Error("interface " + std::string(loopback) + " is not an interface name", ErrKind::Malformed);
  std::string out;
  for (const Pass& p : passes(allow, std::string(loopback))) out += pfRule(p) + "\n";
  out += "block return out quick all\n";
  return out;
}

uint64_t pfEnableToken(std::string_view output) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = trimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    constexpr std::string_view head = "Token";
    if (line.substr(0, head.size()) != head) continue;
    line = trimSpace(line.substr(head.size()));
    if (line.empty() || line.front() != ':') continue;
    line = trimSpace(line.substr(1));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec == std::errc() && end == line.data() + line.size()) return v;
  }
  return 0;
}

}  // namespace tavrin::lockdown
