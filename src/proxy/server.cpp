// The proxy server: accept loop, protocol sniffing, the SOCKS5 and HTTP handlers, and the hand-over
// to the relay.
// Every failure ends only its own connection; nothing is logged or passed upward.
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "net/bufreader.h"
#include "net/http_head.h"
#include "net/relay.h"
#include "net/tcp.h"
#include "proxy/server.h"
#include "util/mutex.h"
#include "util/thread.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr size_t kClientBuffer = 4096;

// Releases a context when the handling that used it ends.
struct ContextRelease {
  const Context& ctx;
  ~ContextRelease() { ctx.cancel(); }
};

void sendSocksReply(Conn& c, uint8_t code) {
  const uint8_t reply[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  (void)c.write(reply, sizeof reply);
}

void sendHttpError(Conn& c, int status) {
  const char* reason = status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Bad Gateway";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)c.write(r.data(), r.size());
}

// What a client's handling needs beyond its connection: the dial, the handshake's context
// (cancelled when the client is cut off to make room), the hook that tells the listener the
// handshake is over and that the relay owns the client from now on, and the client itself to
// hand to the relay, with bytes it sent ahead of its handshake's end going to upstream first.
struct Handling {
  const dialFunc& dial;
  const Context& handshake;
  const std::function<void()>& relayStarts;
  const std::shared_ptr<const RelayLimits>& relayLimits;
  const std::shared_ptr<Conn>& client;
};

void socksServe(Conn& c, BufReader& br, const Handling& h) {
  uint8_t head[4];
  if (br.readFull(head, 2) || head[0] != 0x05) return;
  uint8_t methods[255];
  if (br.readFull(methods, head[1])) return;
  // No authentication, whatever the client offered.
  const uint8_t choice[2] = {0x05, 0x00};
  (void)c.write(choice, 2);

  if (br.readFull(head, 4) || head[0] != 0x05) return;
  if (head[1] != 0x01) {  // only CONNECT
    sendSocksReply(c, 0x07);
    return;
  }
  std::string host;
  uint8_t addr[256];
  switch (head[3]) {
    case 0x01:
      if (br.readFull(addr, 4)) return;
      host = IP::fromBytes(addr, 4).str();
      break;
    case 0x03: {
      if (br.readFull(addr, 1)) return;
      size_t len = addr[0];
      if (br.readFull(addr, len)) return;
      host.assign(reinterpret_cast<const char*>(addr), len);
      break;
    }
    case 0x04:
      if (br.readFull(addr, 16)) return;
      host = IP::fromBytes(addr, 16).str();
      break;
    default:
      sendSocksReply(c, 0x08);
      return;
  }
  uint8_t portBytes[2];
  if (br.readFull(portBytes, 2)) return;
  std::string dest = joinHostPort(host, std::to_string(portBytes[0] << 8 | portBytes[1]));

  Context ctx = Context::withTimeout(h.handshake, kDialTimeout);
  ContextRelease release{ctx};
  auto up = h.dial(ctx, "tcp", dest);
  if (!up) {
    sendSocksReply(c, isNotAllowed(up.error()) ? 0x02 : 0x05);
    return;
  }
  sendSocksReply(c, 0x00);
  h.relayStarts();
  relay(h.client, br.takeBuffered(), std::move(*up), h.relayLimits);
}

// A URL host without a port gets port 80; a bare IPv6 literal is bracketed first.
std::string withDefaultPort(const std::string& host) {
  if (splitHostPort(host)) return host;
  if (host.front() == '[' || host.find(':') == std::string::npos) return host + ":80";
  return "[" + host + "]:80";
}

void httpProxyServe(Conn& c, BufReader& br, const Handling& h) {
  auto req = readRequestHead(br);
  if (!req) return;
  const dialFunc& dial = h.dial;
  Context ctx = Context::withTimeout(h.handshake, kDialTimeout);
  ContextRelease release{ctx};

  if (req->method == "CONNECT") {
    std::string host = req->urlHost;
    if (host.empty()) {
      const std::string* h = req->get("Host");
      host = h ? *h : std::string();
    }
    auto up = dial(ctx, "tcp", host);
    if (!up) {
      sendHttpError(c, isNotAllowed(up.error()) ? 403 : 502);
      return;
    }
    static constexpr char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
    (void)c.write(kEstablished, sizeof kEstablished - 1);
    h.relayStarts();
    relay(h.client, br.takeBuffered(), std::move(*up), h.relayLimits);
    return;
  }

  if (req->urlHost.empty()) {
    sendHttpError(c, 400);
    return;
  }
  auto up = dial(ctx, "tcp", withDefaultPort(req->urlHost));
  if (!up) {
    sendHttpError(c, 502);
    return;
  }
  req->del("Proxy-Connection");
  req->set("Connection", "close");
  // The destination gets an origin-form request for its own authority; the body and anything
  // after it follow raw through the relay.
  req->set("Host", req->urlHost);
  std::string head = writeRequestHead(*req, req->requestURI);
  if ((*up)->write(head.data(), head.size())) {
    (void)(*up)->close();
    return;
  }
  h.relayStarts();
  relay(h.client, br.takeBuffered(), std::move(*up), h.relayLimits);
}

void handleProxyConn(Conn& c, const Handling& h, Clock::duration handshakeTimeout) {
  c.setDeadline(Clock::now() + handshakeTimeout);
  BufReader br(c, kClientBuffer);
  auto first = br.peekByte();
  if (!first) return;
  if (*first == 0x05) {
    socksServe(c, br, h);
  } else {
    httpProxyServe(c, br, h);
  }
}

// The clients of one listener still in their handshake, oldest first. When it is full the
// oldest is cut off to make room: a crowd that connects and never finishes cannot lock others
// out, and a client that finishes promptly is never the oldest for long.
class Handshakes {
 public:
  explicit Handshakes(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  uint64_t enter(std::shared_ptr<Conn> conn, Context ctx) {
    std::optional<Entry> evicted;
    uint64_t ticket;
    {
      MutexLock lk(mu_);
      if (open_.size() >= cap_) {
        evicted = std::move(open_.begin()->second);
        open_.erase(open_.begin());
      }
      ticket = next_++;
      open_.emplace(ticket, Entry{std::move(conn), std::move(ctx)});
    }
    if (evicted) {
      evicted->ctx.cancel();  // a dial in progress gives up too
      (void)evicted->conn->close();
    }
    return ticket;
  }

  void leave(uint64_t ticket) {
    MutexLock lk(mu_);
    open_.erase(ticket);
  }

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    Context ctx;
  };
  const size_t cap_;
  Mutex mu_;  // a leaf lock: an evicted handshake is cancelled and closed after it is let go
  std::map<uint64_t, Entry> open_ TAVRIN_GUARDED_BY(mu_);  // tickets grow, so the first entry is the oldest
  uint64_t next_ TAVRIN_GUARDED_BY(mu_) = 0;
};

struct ServeShared {
  ServeShared(dialFunc d, accessFilter f, ProxyLimits l)
      : dial(std::move(d)), filter(std::move(f)), limits(l), relayLimits(relayLimitsOf(l)), handshakes(l.maxHandshakes) {}
  static std::shared_ptr<const RelayLimits> relayLimitsOf(const ProxyLimits& l) {
    auto r = std::make_shared<RelayLimits>();
    r->halfClosedIdle = l.halfClosedIdle;
    return r;
  }
  dialFunc dial;
  accessFilter filter;
  ProxyLimits limits;
  std::shared_ptr<const RelayLimits> relayLimits;  // shared by every relay of the listener
  Handshakes handshakes;
};

}  // namespace

void serveProxy(ListenerPtr ln, dialFunc dial, accessFilter filter, ProxyLimits limits) {
  auto shared = std::make_shared<ServeShared>(std::move(dial), std::move(filter), limits);
  for (;;) {
    auto accepted = ln->accept();
    if (!accepted) return;
    std::shared_ptr<Conn> conn(std::move(*accepted));
    // Past the reserve the client is turned away at once: the descriptors left belong to the
    // daemon's own work.
    if (!descriptorsToSpare(limits.descriptorReserve)) {
      (void)conn->close();
      continue;
    }
    Context handshake = Context::withCancel(Context());
    uint64_t ticket = shared->handshakes.enter(conn, handshake);
    Error started = startTask([conn, shared, handshake, ticket] {
      bool relayed = false;
      std::function<void()> relayStarts = [&] {
        shared->handshakes.leave(ticket);
        relayed = true;
      };
      if (!shared->filter || shared->filter(conn->remoteAddr()))
        handleProxyConn(*conn, Handling{shared->dial, handshake, relayStarts, shared->relayLimits, conn},
                        shared->limits.handshakeTimeout);
      shared->handshakes.leave(ticket);
      handshake.cancel();
      if (!relayed) (void)conn->close();
    });
    if (started) {  // no thread to spare: drop this client, keep accepting
      shared->handshakes.leave(ticket);
      handshake.cancel();
      (void)conn->close();
    }
  }
}

}  // namespace tavrin
