#pragma once
// IP addresses with ports (peer endpoints) and IP prefixes (allowed IPs), as plain values.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tavrin::wg {

struct Endpoint {
  uint8_t family = 0;  // 0 (none), 4 or 6
  uint8_t addr[16] = {};
  uint16_t port = 0;

  bool valid() const { return family != 0; }
  bool operator==(const Endpoint& o) const {
    return family == o.family && port == o.port && memcmp(addr, o.addr, 16) == 0;
  }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string toString() const;
  // Accepts only IP literals (an IPv4-mapped IPv6 address becomes IPv4).
  static std::optional<Endpoint> parse(std::string_view text);
  // The bytes a cookie is bound to: address then port.
  size_t sourceBytes(uint8_t out[18]) const;
  // Socket address conversions; toSockaddr returns the length used.
  unsigned toSockaddr(sockaddr_storage& ss) const;
  static Endpoint fromSockaddr(const sockaddr* sa);
};

struct IpPrefix {
  uint8_t family = 0;  // 4 or 6
  uint8_t addr[16] = {};
  uint8_t bits = 0;

  bool operator==(const IpPrefix& o) const {
    return family == o.family && bits == o.bits && memcmp(addr, o.addr, 16) == 0;
  }
  // "10.0.0.0/8", "fd00::/64"; a bare address is a host prefix. Host bits are cleared.
  static std::optional<IpPrefix> parse(std::string_view text);
  std::string toString() const;
};

}  // namespace tavrin::wg
