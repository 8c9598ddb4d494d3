#pragma once
// TCP over the host's own sockets.
#include <cstddef>
#include <string_view>

#include "net/conn.h"
#include "net/context.h"

namespace tavrin {

// network is "tcp", "tcp4" or "tcp6"; address is "ip:port" (an empty host listens on every
// address, port 0 picks a free port). Accepted connections have TCP_NODELAY set.
Result<ListenerPtr> listenTCP(std::string_view network, std::string_view address);

// Connects to "host:port"; a host name is looked up with lookupIP() and its addresses are tried
// in order. Honours ctx's deadline and cancellation throughout.
Result<ConnPtr> dialTCP(const Context& ctx, std::string_view network, std::string_view address);

// How many connections of this process (accepted or dialled) hold a descriptor right now.
size_t tcpConnectionsOpen();

}  // namespace tavrin
