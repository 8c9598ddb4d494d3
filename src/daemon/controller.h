#pragma once
// The controller client: the one function every controller request goes
// through and the address check. What a reply says is read by daemon/replies.
#include <cstdint>
#include <string>

#include "store/state.h"
#include "util/error.h"
#include "util/json.h"

namespace tavrin {

// A controller reply: its JSON object (empty when the body held none), the
// HTTP status, or a transport error (then reply is empty and status 0).
struct CtlReply {
  Json reply = Json::object();
  int status = 0;
  Error err;
};

// POSTs (or any method) to n.Controller + path exactly as stored. body may be
// null for an empty request; token empty for no Authorization header. Takes
// at most 12 seconds in all, follows at most two redirects by the rules of
// checkControllerURL, and reads at most 1 MiB of the reply.
CtlReply ctl(const Network& n, const std::string& method, const std::string& path, const Json* body,
             const std::string& token);

// Closes the connections kept for later requests. After a change of network their source
// address may be gone, and a request on one would wait out its whole time limit.
void dropControllerConnections();

// https:// anywhere, or http:// to a loopback host; errors name what is wrong.
Error checkControllerURL(const std::string& url);

// The operating system name sent to controllers.
const char* controllerOS();

}  // namespace tavrin
