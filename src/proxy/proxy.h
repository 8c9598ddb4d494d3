#pragma once
// The proxy server that every proxy listener runs (SOCKS5 and HTTP on one port), its access
// filter, and the proxy exit's side: the guarded dial towards the internet, the exit listener,
// and the SOCKS5 client with which a device asks an exit for a destination.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "net/addr.h"
#include "net/conn.h"
#include "net/dialer.h"
#include "util/error.h"

namespace tavrin {

// The one refusal error: a destination refused by policy rather than unreachable. Recognise it
// with isNotAllowed(), which also sees it through wrapping.
inline const Error errNotAllowed("destination not allowed", ErrKind::NotAllowed);
inline bool isNotAllowed(const Error& err) { return err.is(ErrKind::NotAllowed); }

// Decides from a client's remote address whether it may use a listener.
using accessFilter = std::function<bool(const Addr& remote)>;

inline constexpr uint16_t kProxyExitPort = 11080;

// How long a proxy client has from accept until its relay starts, the dial included; a client
// still in its handshake then is closed without a reply.
inline constexpr Clock::duration kProxyHandshakeTimeout = std::chrono::seconds(20);

// Clients of one listener in their handshake at once; more cut off the oldest of them.
inline constexpr size_t kMaxProxyHandshakes = 512;
// Descriptors that proxies leave to the daemon's own work (the local API alone may hold 256).
inline constexpr size_t kDescriptorReserve = 384;

// How long a relay whose one direction has ended waits for a byte in the other.
inline constexpr Clock::duration kHalfClosedIdle = std::chrono::minutes(5);

struct ProxyLimits {
  Clock::duration handshakeTimeout = kProxyHandshakeTimeout;
  Clock::duration halfClosedIdle = kHalfClosedIdle;
  size_t maxHandshakes = kMaxProxyHandshakes;
  size_t descriptorReserve = kDescriptorReserve;
};

// Accepts until the listener fails (as it does once closed) and serves each client's handshake
// on a thread of its own, then relays on the process's relay threads (net/relay.h): a client
// the filter rejects is closed without a byte exchanged. A client accepted
// while fewer than descriptorReserve descriptors are left is closed at once. Connections
// already accepted run on after the loop ends. Run it on a task of its own.
void serveProxy(ListenerPtr ln, dialFunc dial, accessFilter filter = nullptr, ProxyLimits limits = {});

// Whether the host's connections and the relays' pipes leave more than reserve descriptors of
// the process's limit.
bool descriptorsToSpare(size_t reserve = kDescriptorReserve);

// A filter that admits clients from inside the CIDR (surrounding white space is ignored) and,
// when the text is not a CIDR, nobody.
accessFilter onlyFrom(std::string_view cidr);

// The IP of a connection's remote address, unmapped; none when it has no IP.
std::optional<IP> addrIP(const Addr& addr);

// A dial function that resolves names itself with plain's lookup and refuses (errNotAllowed)
// any destination with a blocked address before connecting anywhere.
dialFunc guardedDial(Dialer plain);

// Opens the proxy-exit listener of an adapter-mode member: TCP on meshIP:port of the host,
// served by serveProxy with guardedDial over the host's network, for clients inside cidr only.
// Closing the returned listener stops it.
Result<ListenerPtr> listenProxyExit(std::string_view meshIP, std::string_view cidr,
                                    uint16_t port = kProxyExitPort);

// The SOCKS5 client handshake on a connection to an exit, asking for dest ("host:port").
// On success the connection carries the destination's byte stream.
Error socks5Connect(Conn& conn, std::string_view dest);

}  // namespace tavrin
