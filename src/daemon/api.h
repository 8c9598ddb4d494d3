#pragma once
// The local API's request handler: the guard in front of the routes.
#include "daemon/daemon.h"
#include "http/server.h"

namespace tavrin {

// The handler the daemon's HTTP server runs for every request.
http::Handler apiHandler(Daemon& d);

// True when presented matches the daemon's token (digests compared in full).
bool tokenOK(const Secret& token, std::string_view presented);

}  // namespace tavrin
