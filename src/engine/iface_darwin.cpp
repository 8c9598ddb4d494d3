// macOS: a utun interface gets its address, MTU and mesh route through /sbin/ifconfig and
// /sbin/route. Plain code over the command runner, so it builds and is tested everywhere.
#include <string>

#include "engine/iface.h"

namespace tavrin::darwin {

Error configureInterface(const std::string& name, const std::string& ip, int64_t prefix,
                         const std::string& cidr) {
  // utun is point-to-point: the address doubles as the far end of the link.
  if (auto err = sh("/sbin/ifconfig", {name, "inet", ip + "/" + std::to_string(prefix), ip, "alias"}))
    return err;
  if (auto err = sh("/sbin/ifconfig", {name, "mtu", "1280", "up"})) return err;
  return sh("/sbin/route", {"-q", "-n", "add", "-inet", cidr, "-interface", name});
}

}  // namespace tavrin::darwin
