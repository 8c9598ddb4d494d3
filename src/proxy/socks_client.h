#pragma once
// The SOCKS5 client handshake with which a proxy-mode device asks its exit for a destination.
#include <string_view>

#include "net/conn.h"
#include "proxy/refusal.h"
#include "util/error.h"

namespace tavrin {

// The handshake on a connection to an exit, asking for dest ("host:port"). On success the
// connection carries the destination's byte stream; an exit's refusal is errNotAllowed.
Error socks5Connect(Conn& conn, std::string_view dest);

}  // namespace tavrin
