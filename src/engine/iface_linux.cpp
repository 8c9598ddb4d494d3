// Linux: the same interface configuration with iproute2. Plain code over the command runner,
// so it builds and is tested everywhere.
#include <unistd.h>

#include <string>

#include "engine/iface.h"
#include "net/addr.h"

namespace tavrin::linuxnet {

const std::string& ipPath() {
  static const std::string path = [] {
    for (const char* p : {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"})
      if (access(p, X_OK) == 0) return std::string(p);
    return std::string("/sbin/ip");  // missing: the failing command then says which one
  }();
  return path;
}

Error configureInterface(const std::string& name, const std::string& ip, int64_t prefix,
                         const std::string& cidr) {
  // Point-to-point like utun: the address with the mesh prefix is its own far end. The
  // kernel's automatic prefix route is left out so that the mesh route below is ours, made
  // (and reported when it fails) the same way on every platform.
  if (auto err = sh(ipPath(), {"-4", "address", "add", ip, "peer", ip + "/" + std::to_string(prefix),
                               "dev", name, "noprefixroute"}))
    return err;
  if (auto err = sh(ipPath(), {"link", "set", "dev", name, "mtu", "1280", "up"})) return err;
  // iproute2 refuses a range written with host bits set ("172.16.0.0/11"); route the range's
  // network address, as the macOS route command does with the same text.
  auto range = parsePrefix(cidr);
  return sh(ipPath(), {"-4", "route", "add", range ? range->masked().str() : cidr, "dev", name});
}

}  // namespace tavrin::linuxnet
