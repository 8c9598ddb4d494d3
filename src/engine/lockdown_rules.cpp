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

std::string num(unsigned v) { return std::to_string(v); }

// --- nftables ---------------------------------------------------------------------------------

std::string nftFamily(const IP& ip) { return ip.is4() ? "ip" : "ip6"; }

// One base chain's rules, the same for what the device sends and what it forwards: what may
// leave, by the interface it leaves through or where it goes.
void nftChainBody(const Allowances& a, std::string& out) {
  out += "\t\toifname \"lo\" accept\n";
  if (!a.tunnels.empty()) {
    out += "\t\toifname { ";
    for (size_t i = 0; i < a.tunnels.size(); i++) out += (i ? ", \"" : "\"") + a.tunnels[i] + "\"";
    out += " } accept\n";
  }
  out += "\t\tip daddr " + std::string(kLinkLocal4) + " accept\n";
  out += "\t\tip6 daddr " + std::string(kLinkLocal6) + " accept\n";
  out += "\t\tip daddr " + std::string(kLocalControl4) + " accept\n";
  out += "\t\tip6 daddr " + std::string(kLinkMulticast6) + " accept\n";
  out += "\t\tip daddr " + std::string(kBroadcast4) + " accept\n";
  out += "\t\tudp sport 68 udp dport 67 accept\n";
  out += "\t\tudp sport 546 udp dport 547 accept\n";
  for (const Prefix& p : a.lan) out += "\t\t" + nftFamily(p.addr()) + " daddr " + p.masked().str() + " accept\n";
  for (const IPPort& p : a.peers)
    out += "\t\t" + nftFamily(p.ip) + " daddr " + p.ip.str() + " udp dport " + num(p.port) + " accept\n";
  for (const IPPort& p : a.controllers)
    out += "\t\t" + nftFamily(p.ip) + " daddr " + p.ip.str() + " tcp dport " + num(p.port) + " accept\n";
  out += "\t\tmeta l4proto tcp reject with tcp reset\n";
  out += "\t\treject with icmpx admin-prohibited\n";
}

// --- pf ---------------------------------------------------------------------------------------

std::string pfFamily(const IP& ip) { return ip.is4() ? "inet" : "inet6"; }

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
  std::string out = "pass out quick on " + std::string(loopback) + " all\n";
  if (!allow.tunnels.empty()) {
    out += "pass out quick on {";
    for (const std::string& t : allow.tunnels) out += " " + t;
    out += " } all\n";
  }
  out += "pass out quick inet to " + std::string(kLinkLocal4) + "\n";
  out += "pass out quick inet6 to " + std::string(kLinkLocal6) + "\n";
  out += "pass out quick inet to " + std::string(kLocalControl4) + "\n";
  out += "pass out quick inet6 to " + std::string(kLinkMulticast6) + "\n";
  out += "pass out quick inet to " + std::string(kBroadcast4) + "\n";
  out += "pass out quick inet proto udp from any port 68 to any port 67\n";
  out += "pass out quick inet6 proto udp from any port 546 to any port 547\n";
  for (const Prefix& p : allow.lan) out += "pass out quick " + pfFamily(p.addr()) + " to " + p.masked().str() + "\n";
  for (const IPPort& p : allow.peers)
    out += "pass out quick " + pfFamily(p.ip) + " proto udp to " + p.ip.str() + " port " + num(p.port) + "\n";
  for (const IPPort& p : allow.controllers)
    out += "pass out quick " + pfFamily(p.ip) + " proto tcp to " + p.ip.str() + " port " + num(p.port) + "\n";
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
