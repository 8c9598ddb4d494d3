#pragma once
// Giving a tunnel interface its address, MTU and mesh route with the system's commands, run
// through the command runner (command.h). Both platforms' command sets are compiled on every
// platform; hostSystem() (route.h) picks the one this machine uses.
#include <cstdint>
#include <string>

#include "engine/command.h"
#include "util/error.h"

namespace tavrin {

// The interface configuration of each platform: address with the mesh prefix, MTU 1280 and up,
// and the route of the whole mesh network into the interface. The first failing command ends it.
namespace darwin {
Error configureInterface(const std::string& name, const std::string& ip, int64_t prefix,
                         const std::string& cidr);
}
namespace linuxnet {
// The iproute2 program of this machine (/sbin/ip, or where else it lives).
const std::string& ipPath();
Error configureInterface(const std::string& name, const std::string& ip, int64_t prefix,
                         const std::string& cidr);
}  // namespace linuxnet

}  // namespace tavrin
