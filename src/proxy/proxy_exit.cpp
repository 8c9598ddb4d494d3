// The proxy exit: the dial that keeps exit clients off private and local destinations, and the
// exit listener of an adapter-mode member.
#include <string>
#include <vector>

#include "net/tcp.h"
#include "net/task.h"
#include "proxy/proxy.h"

namespace tavrin {
namespace {

bool in4(const IP& ip, uint8_t a, uint8_t b, int bits) {
  return Prefix(IP::v4(a, b, 0, 0), bits).contains(ip);
}

bool in6(const IP& ip, uint8_t first, uint8_t second, int bits) {
  uint8_t b[16] = {first, second};
  return Prefix(IP::fromBytes(b, 16), bits).contains(ip);
}

}  // namespace

bool blockedDest(const IP& addr) {
  IP ip = addr.unmap();
  if (ip.is4()) {
    return in4(ip, 127, 0, 8) ||                         // loopback
           in4(ip, 10, 0, 8) || in4(ip, 172, 16, 12) ||  // private
           in4(ip, 192, 168, 16) ||                      //
           in4(ip, 169, 254, 16) ||                      // link-local
           in4(ip, 224, 0, 4) ||                         // multicast
           ip == IP::v4(0, 0, 0, 0) ||                   // unspecified
           in4(ip, 100, 64, 10);                         // shared address space
  }
  if (ip.is6()) {
    static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t unspecified[16] = {};
    return ip == IP::fromBytes(loopback, 16) || ip == IP::fromBytes(unspecified, 16) ||
           in6(ip, 0xfc, 0, 7) ||   // unique local (private)
           in6(ip, 0xfe, 0x80, 10) ||  // link-local
           in6(ip, 0xff, 0, 8);     // multicast
  }
  return false;
}

dialFunc guardedDial(Dialer plain) {
  return [plain = std::move(plain)](const Context& ctx, std::string_view network,
                                    std::string_view address) -> Result<ConnPtr> {
    auto hp = splitHostPort(address);
    if (!hp) return hp.error();
    if (!descriptorsToSpare()) return Error("dial tcp " + std::string(address) + ": too many open connections");
    std::vector<IP> candidates;
    if (auto literal = parseIP(hp->host)) {
      candidates.push_back(*literal);
    } else {
      auto resolved = plain.lookup(ctx, hp->host);
      if (!resolved) return resolved.error();
      candidates = std::move(*resolved);
    }
    // A name is refused as soon as any of its addresses is: the client must not be able to steer
    // the connection onto the blocked one.
    for (const IP& ip : candidates)
      if (blockedDest(ip)) return errNotAllowed;
    Error last("lookup " + hp->host + ": no such host");
    for (const IP& ip : candidates) {
      auto conn = plain.dial(ctx, network, joinHostPort(ip.str(), hp->port));
      if (conn) return conn;
      last = conn.error();
    }
    return last;
  };
}

Result<ListenerPtr> listenProxyExit(std::string_view meshIP, std::string_view cidr, uint16_t port) {
  auto ln = listenTCP("tcp", joinHostPort(meshIP, std::to_string(port)));
  if (!ln) return ln.error();
  ListenerPtr listener = *ln;
  Error started = startTask([listener, dial = guardedDial(hostDialer()), filter = onlyFrom(cidr)] {
    serveProxy(listener, dial, filter);
  });
  if (started) {
    (void)listener->close();
    return started;
  }
  return listener;
}

}  // namespace tavrin
