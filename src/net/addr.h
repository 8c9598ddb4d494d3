#pragma once
// IP addresses, address prefixes and host:port texts.
// Parsing is strict: IPv4 only in four dotted decimal fields without leading zeros, IPv6 in the
// usual hexadecimal form (optionally ending in dotted IPv4), and no zones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace tavrin {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address, or none (0 bytes, the default).
// An IPv4-mapped IPv6 address stays 16 bytes until unmap().
class IP {
 public:
  IP() = default;
  static IP v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // n must be 4 or 16; anything else gives no address.
  static IP fromBytes(const uint8_t* p, size_t n);

  bool valid() const { return len_ != 0; }
  bool is4() const { return len_ == 4; }
  bool is6() const { return len_ == 16; }
  bool is4in6() const;
  // The IPv4 address inside an IPv4-mapped address; every other address unchanged.
  IP unmap() const;

  size_t size() const { return len_; }
  const uint8_t* bytes() const { return b_.data(); }

  // Dotted decimal for IPv4 and for IPv4-mapped addresses, RFC 5952 text for the rest,
  // the empty text for no address.
  std::string str() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

Result<IP> parseIP(std::string_view s);

// An address with a prefix length (CIDR). The address is kept as written; contains() masks.
class Prefix {
 public:
  Prefix() = default;
  Prefix(IP addr, int bits) : addr_(addr), bits_(bits) {}
  const IP& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0; }
  // True when ip has the prefix's family and its first bits() bits. No unmapping is done here:
  // an IPv4-mapped address is IPv6 and never inside an IPv4 prefix.
  bool contains(const IP& ip) const;
  // The same prefix with the address's bits past bits() cleared.
  Prefix masked() const;
  std::string str() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IP addr_;
  int bits_ = -1;
};

Result<Prefix> parsePrefix(std::string_view s);

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port". The port text is not checked.
Result<HostPort> splitHostPort(std::string_view hostport);
// Brackets the host when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
// A decimal port number 0..65535.
Result<uint16_t> parsePort(std::string_view s);

// An IP address with a port: where a datagram comes from or goes to. A plain value, cheap to
// copy and compare, with no allocation (it is made for every datagram received).
struct IPPort {
  IP ip;
  uint16_t port = 0;

  bool valid() const { return ip.valid(); }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string str() const;

  friend bool operator==(const IPPort&, const IPPort&) = default;
};

// "ip:port" or "[ip]:port" with an IP literal (as parseIP takes it; brackets exactly around an
// IPv6 address) and a decimal port (as parsePort). An IPv4-mapped address becomes IPv4.
Result<IPPort> parseIPPort(std::string_view s);

// Socket address conversions. toSockaddr writes sockaddr_in for IPv4, sockaddr_in6 otherwise,
// and returns the length used; fromSockaddr turns IPv4-mapped sources into IPv4 and anything
// but AF_INET/AF_INET6 into no address.
unsigned toSockaddr(const IPPort& a, sockaddr_storage& ss);
IPPort fromSockaddr(const sockaddr* sa);

// One end of a connection, as a listener or connection reports it. For TCP endpoints network is
// "tcp" and ip/port are set; other kinds of endpoint carry only their text.
struct Addr {
  std::string network;
  std::string text;
  IP ip;
  uint16_t port = 0;

  static Addr tcp(const IP& ip, uint16_t port);
};

}  // namespace tavrin
