#pragma once
// The proxy server that every proxy listener runs: SOCKS5 and HTTP on one port, each client's
// handshake on a thread of its own, then a relay to the destination its dial reached.
#include <chrono>
#include <cstddef>

#include "net/conn.h"
#include "net/context.h"
#include "net/dialer.h"
#include "proxy/filter.h"
#include "proxy/refusal.h"

namespace tavrin {

// How long a proxy client has from accept until its relay starts, the dial included; a client
// still in its handshake then is closed without a reply.
inline constexpr Clock::duration kProxyHandshakeTimeout = std::chrono::seconds(20);

// Clients of one listener in their handshake at once; more cut off the oldest of them.
inline constexpr size_t kMaxProxyHandshakes = 512;
// Descriptors that proxies leave to the daemon's own work (the local API alone may hold 256).
inline constexpr size_t kDescriptorReserve = 384;

// How long a relay whose one direction has ended waits for a byte in the other.
inline constexpr Clock::duration kHalfClosedIdle = std::chrono::minutes(5);

// The relays' limits besides halfClosedIdle are the relay's defaults (net/relay.h).
struct ProxyLimits {
  Clock::duration handshakeTimeout = kProxyHandshakeTimeout;
  Clock::duration halfClosedIdle = kHalfClosedIdle;
  size_t maxHandshakes = kMaxProxyHandshakes;
  size_t descriptorReserve = kDescriptorReserve;
};

// Accepts until the listener fails (as it does once closed) and serves each client's handshake
// on a thread of its own, then relays on the process's relay threads (net/relay.h): a client
// the filter rejects is closed without a byte exchanged. A dial that fails with errNotAllowed
// gets the protocol's "not allowed" reply. A client accepted while fewer than
// descriptorReserve descriptors are left (descriptorsToSpare, net/relay.h) is closed at once.
// Connections already accepted run on after the loop ends. Run it on a task of its own.
void serveProxy(ListenerPtr ln, dialFunc dial, accessFilter filter = nullptr, ProxyLimits limits = {});

}  // namespace tavrin
