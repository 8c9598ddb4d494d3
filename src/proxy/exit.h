#pragma once
// The proxy exit's side: the guarded dial towards the internet, which keeps exit clients off
// private and local destinations, and the exit listener of an adapter-mode member.
#include <cstdint>
#include <string_view>

#include "net/conn.h"
#include "net/dialer.h"
#include "proxy/refusal.h"
#include "util/error.h"

namespace tavrin {

inline constexpr uint16_t kProxyExitPort = 11080;

// A dial function that resolves names itself with plain's lookup and refuses (errNotAllowed)
// any destination with a blocked address before connecting anywhere.
dialFunc guardedDial(Dialer plain);

// Opens the proxy-exit listener of an adapter-mode member: TCP on meshIP:port of the host,
// served by serveProxy with guardedDial over out (the host's own network unless told
// otherwise), for clients inside cidr only. Closing the returned listener stops it.
Result<ListenerPtr> listenProxyExit(std::string_view meshIP, std::string_view cidr,
                                    uint16_t port = kProxyExitPort, Dialer out = hostDialer());

}  // namespace tavrin
