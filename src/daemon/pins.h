#pragma once
// The controller addresses that exit routing keeps outside the tunnel.
#include <functional>
#include <string>
#include <vector>

#include "net/addr.h"
#include "store/state.h"
#include "util/error.h"

namespace tavrin {

// The IPv4 addresses of the network's controller, as dotted quads, to pin outside an exit
// route. The last lookup that found any is remembered per host name, so a failed lookup keeps
// the previous addresses. Safe from any thread.
std::vector<std::string> controllerPins(const Network& n);

// The addresses last found for the network's controller, looked up only when there are none:
// for callers that run often (the lockdown's rules at every pass).
std::vector<std::string> knownControllerPins(const Network& n);

using HostLookup = std::function<Result<std::vector<IP>>(const std::string& host)>;
std::vector<std::string> controllerPins(const Network& n, const HostLookup& lookup);

}  // namespace tavrin
