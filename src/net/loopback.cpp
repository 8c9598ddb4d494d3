/*
 * Judges the text alone, with no name lookup, so any name but localhost is refused even if it
 * would resolve to 127.0.0.1.
 */
#include "net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "net/addr.h"

namespace tavrin {

bool loopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    // inet_pton takes only the dotted-quad form, so "127.1" or octal never pass.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool loopbackAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  return hp && loopbackHost(hp->host);
}

}  // namespace tavrin
