// Which clients may use a proxy listener, judged by their remote address.
#include <string>

#include "proxy/filter.h"

namespace tavrin {

std::optional<IP> addrIP(const Addr& addr) {
  if (addr.network == "tcp" && addr.ip.valid()) return addr.ip.unmap();
  if (addr.network == "tcp") return std::nullopt;
  auto hp = splitHostPort(addr.text);
  if (!hp) return std::nullopt;
  auto ip = parseIP(hp->host);
  if (!ip) return std::nullopt;
  return ip->unmap();
}

accessFilter onlyFrom(std::string_view cidr) {
  const char* space = " \t\n\v\f\r";
  size_t b = cidr.find_first_not_of(space);
  size_t e = cidr.find_last_not_of(space);
  std::string_view trimmed = b == std::string_view::npos ? std::string_view() : cidr.substr(b, e - b + 1);
  auto prefix = parsePrefix(trimmed);
  if (!prefix) return [](const Addr&) { return false; };
  // The prefix is captured by value, so the filter may outlive the cidr text.
  return [p = *prefix](const Addr& remote) {
    auto ip = addrIP(remote);
    return ip && p.contains(*ip);
  };
}

}  // namespace tavrin
