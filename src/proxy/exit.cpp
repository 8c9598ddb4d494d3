// The proxy exit: the dial that keeps exit clients off private and local destinations (the
// list is net/blocked_dest's, which the adapter exit's rules carry too), and the exit listener
// of an adapter-mode member.
#include <string>
#include <vector>

#include "net/blocked_dest.h"
#include "net/relay.h"
#include "net/tcp.h"
#include "proxy/exit.h"
#include "proxy/filter.h"
#include "proxy/server.h"
#include "util/thread.h"

namespace tavrin {

dialFunc guardedDial(Dialer plain) {
  return [plain = std::move(plain)](const Context& ctx, std::string_view network,
                                    std::string_view address) -> Result<ConnPtr> {
    auto hp = splitHostPort(address);
    if (!hp) return hp.error();
    if (!descriptorsToSpare(kDescriptorReserve)) return Error("dial tcp " + std::string(address) + ": too many open connections");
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

Result<ListenerPtr> listenProxyExit(std::string_view meshIP, std::string_view cidr, uint16_t port, Dialer out) {
  auto ln = listenTCP("tcp", joinHostPort(meshIP, std::to_string(port)));
  if (!ln) return ln.error();
  ListenerPtr listener = *ln;
  Error started = startTask([listener, dial = guardedDial(std::move(out)), filter = onlyFrom(cidr)] {
    serveProxy(listener, dial, filter);
  });
  if (started) {
    (void)listener->close();
    return started;
  }
  return listener;
}

}  // namespace tavrin
