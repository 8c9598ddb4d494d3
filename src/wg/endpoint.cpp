/*
 * Converts endpoints and address prefixes between text, socket addresses and compact bytes. Both
 * text parsers go through parseIp, which folds IPv4-mapped IPv6 into plain IPv4 just as
 * fromSockaddr does, so a host has the same form whether it was configured or seen on an IPv6
 * socket. An IPv4 address fills the first four bytes of the 16-byte array, and family is 4 or 6,
 * with 0 printed as an empty string.
 */
#include "wg/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace tavrin::wg {
namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Parses an IP literal into family and bytes, unmapping IPv4-mapped IPv6.
bool parseIp(std::string_view text, uint8_t& family, uint8_t addr[16]) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  memset(addr, 0, 16);
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), addr) != 1) return false;
    family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), addr) != 1) return false;
  if (memcmp(addr, kMappedPrefix, 12) == 0) {
    memmove(addr, addr + 12, 4);
    memset(addr + 4, 0, 12);
    family = 4;
    return true;
  }
  family = 6;
  return true;
}

std::string formatIp(uint8_t family, const uint8_t addr[16]) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf);
  return buf;
}

bool parseUint(std::string_view s, unsigned max, unsigned& out) {
  // Five digits are enough for 65535 and cannot overflow unsigned. The check below also refuses
  // trailing text such as "80x".
  if (s.empty() || s.size() > 5) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out <= max;
}

}  // namespace

std::string Endpoint::toString() const {
  if (!family) return "";
  std::string ip = formatIp(family, addr);
  if (family == 6) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(port);
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  // The port follows the last colon. An unbracketed 2001:db8::1 would split into host "2001:db8:"
  // and port 1, so a bare host that still holds a colon is refused below.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  unsigned port = 0;
  if (!parseUint(text.substr(colon + 1), 65535, port)) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  Endpoint ep;
  if (!parseIp(host, ep.family, ep.addr)) return std::nullopt;
  ep.port = uint16_t(port);
  return ep;
}

// Writes the address and then the port, high byte first, and returns 6 for IPv4 or 18 for IPv6.
// Port 51820 ends up as 0xca 0x6c.
size_t Endpoint::sourceBytes(uint8_t out[18]) const {
  size_t n = family == 4 ? 4 : 16;
  memcpy(out, addr, n);
  out[n] = uint8_t(port >> 8);
  out[n + 1] = uint8_t(port);
  return n + 2;
}

unsigned Endpoint::toSockaddr(sockaddr_storage& ss) const {
  // Clears the fields not set below, among them the IPv6 flow label and scope.
  memset(&ss, 0, sizeof ss);
  if (family == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    memcpy(&sin->sin_addr, addr, 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  memcpy(&sin6->sin6_addr, addr, 16);
  return sizeof(sockaddr_in6);
}

Endpoint Endpoint::fromSockaddr(const sockaddr* sa) {
  Endpoint ep;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    ep.family = 4;
    memcpy(ep.addr, &sin->sin_addr, 4);
    ep.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ep.port = ntohs(sin6->sin6_port);
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    if (memcmp(a, kMappedPrefix, 12) == 0) {
      ep.family = 4;
      memcpy(ep.addr, a + 12, 4);
    } else {
      ep.family = 6;
      memcpy(ep.addr, a, 16);
    }
  }
  return ep;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  IpPrefix p;
  size_t slash = text.find('/');
  std::string_view ip = text.substr(0, slash);
  if (!parseIp(ip, p.family, p.addr)) return std::nullopt;
  // An IPv4-mapped address written in IPv6 form keeps IPv6 prefix lengths; refuse it
  // rather than guess.
  if (p.family == 4 && ip.find(':') != std::string_view::npos) return std::nullopt;
  unsigned max = p.family == 4 ? 32 : 128;
  // Without a slash the prefix covers a single host, /32 or /128.
  unsigned bits = max;
  if (slash != std::string_view::npos && !parseUint(text.substr(slash + 1), max, bits))
    return std::nullopt;
  p.bits = uint8_t(bits);
  for (unsigned i = bits; i < 128; i++) p.addr[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
  return p;
}

std::string IpPrefix::toString() const {
  return formatIp(family, addr) + "/" + std::to_string(bits);
}

}  // namespace tavrin::wg
