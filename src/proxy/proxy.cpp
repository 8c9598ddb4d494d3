// The proxy server: accept loop, protocol sniffing, the SOCKS5 and HTTP handlers, and the relay.
// Every failure ends only its own connection; nothing is logged or passed upward.
#include <cstring>
#include <memory>
#include <string>

#include "net/bufreader.h"
#include "net/http_head.h"
#include "net/task.h"
#include "proxy/proxy.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr size_t kClientBuffer = 4096;
constexpr size_t kCopyBuffer = 64 * 1024;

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

// Ends dst's sending direction once its source is done, or all of dst if it cannot half-close.
void finishDirection(Conn& dst) {
  if (dst.supportsCloseWrite()) {
    (void)dst.closeWrite();
  } else {
    (void)dst.close();
  }
}

template <class Source>
void copyStream(Source& src, Conn& dst) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBuffer]);
  for (;;) {
    auto n = src.read(buf.get(), kCopyBuffer);
    if (!n || *n == 0) break;
    if (dst.write(buf.get(), *n)) break;
  }
  finishDirection(dst);
}

// Relays both ways until both directions have ended, then closes upstream. The client side is
// read through br, so bytes it already holds go first. The client connection is left to its
// owner.
void pipe(Conn& client, BufReader& br, ConnPtr upstream) {
  client.setDeadline(kNoDeadline);
  upstream->setDeadline(kNoDeadline);
  Conn& up = *upstream;
  {
    Task back;
    if (back.start([&] { copyStream(up, client); })) {
      (void)up.close();
      return;
    }
    copyStream(br, up);
  }  // joins the other direction
  (void)up.close();
}

void socksServe(Conn& c, BufReader& br, const dialFunc& dial) {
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

  Context ctx = Context::withTimeout(Context(), kDialTimeout);
  ContextRelease release{ctx};
  auto up = dial(ctx, "tcp", dest);
  if (!up) {
    sendSocksReply(c, isNotAllowed(up.error()) ? 0x02 : 0x05);
    return;
  }
  sendSocksReply(c, 0x00);
  pipe(c, br, std::move(*up));
}

// A URL host without a port gets port 80; a bare IPv6 literal is bracketed first.
std::string withDefaultPort(const std::string& host) {
  if (splitHostPort(host)) return host;
  if (host.front() == '[' || host.find(':') == std::string::npos) return host + ":80";
  return "[" + host + "]:80";
}

void httpProxyServe(Conn& c, BufReader& br, const dialFunc& dial) {
  auto req = readRequestHead(br);
  if (!req) return;
  Context ctx = Context::withTimeout(Context(), kDialTimeout);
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
    pipe(c, br, std::move(*up));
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
  pipe(c, br, std::move(*up));
}

void handleProxyConn(Conn& c, const dialFunc& dial, Clock::duration handshakeTimeout) {
  c.setDeadline(Clock::now() + handshakeTimeout);
  BufReader br(c, kClientBuffer);
  auto first = br.peekByte();
  if (!first) return;
  if (*first == 0x05) {
    socksServe(c, br, dial);
  } else {
    httpProxyServe(c, br, dial);
  }
}

struct ServeShared {
  dialFunc dial;
  accessFilter filter;
  Clock::duration handshakeTimeout;
};

}  // namespace

void serveProxy(ListenerPtr ln, dialFunc dial, accessFilter filter, Clock::duration handshakeTimeout) {
  auto shared =
      std::make_shared<const ServeShared>(ServeShared{std::move(dial), std::move(filter), handshakeTimeout});
  for (;;) {
    auto accepted = ln->accept();
    if (!accepted) return;
    std::shared_ptr<Conn> conn(std::move(*accepted));
    Error started = startTask([conn, shared] {
      if (!shared->filter || shared->filter(conn->remoteAddr())) handleProxyConn(*conn, shared->dial, shared->handshakeTimeout);
      (void)conn->close();
    });
    if (started) (void)conn->close();  // no thread to spare: drop this client, keep accepting
  }
}

}  // namespace tavrin
