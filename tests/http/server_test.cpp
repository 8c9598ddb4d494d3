// The local API's HTTP server against hostile and sloppy clients.
#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "net/tcp.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::string addr;
  std::unique_ptr<http::Server> server;
  std::atomic<int> handled{0};

  explicit Fixture(http::ServerLimits limits = {}) {
    auto ln = http::listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    addr = (*ln)->addr().text;
    server = std::make_unique<http::Server>(*ln, [this](http::Request& r, http::Response& w) {
      ++handled;
      std::string body = r.readBody(65536);
      w.body = r.method() + " " + r.path() + " host=" + r.head.host + " body=" + std::to_string(body.size());
    }, limits);
    EXPECT_FALSE(server->start());
  }
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

ConnPtr dial(const std::string& addr) {
  auto c = dialTCP(Context::withTimeout(Context(), 2s), "tcp", addr);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

void send(Conn& c, std::string_view bytes) {
  c.setWriteDeadline(Clock::now() + 2s);
  EXPECT_FALSE(c.write(bytes.data(), bytes.size()));
}

// Everything the peer sends until it closes or the limit passes.
std::string readAll(Conn& c, std::chrono::milliseconds limit = 3000ms) {
  c.setReadDeadline(Clock::now() + limit);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Sends raw bytes and reads until the server closes or the limit passes.
std::string rawExchange(const std::string& addr, const std::string& bytes, std::chrono::milliseconds limit = 3000ms) {
  auto c = dial(addr);
  if (!c) return "dial failed";
  send(*c, bytes);
  return readAll(*c, limit);
}

}  // namespace

TEST(HttpServer, ServesRequestsAndKeepsConnectionsAlive) {
  Fixture f;
  std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b%2fc?q=1 HTTP/1.1\r\nHost: y\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  std::string out = rawExchange(f.addr, two);
  EXPECT_NE(out.find("GET /a host=x body=0"), std::string::npos) << out;
  EXPECT_NE(out.find("POST /b/c host=y body=3"), std::string::npos) << out;
  // Chunked bodies and HTTP/1.0 without a Host header.
  out = rawExchange(f.addr, "PUT http://127.0.0.1:1/p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(out.find("PUT /p host=127.0.0.1:1 body=5"), std::string::npos) << out;
}

TEST(HttpServer, RefusesMalformedAndOversizedHeads) {
  Fixture f;
  struct Case {
    std::string bytes;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "400"},                                   // no Host in HTTP/1.1
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},             // two Hosts
      {"\x16\x03\x01\x02\x01garbage\r\n\r\n", "400"},                      // TLS hello and noise
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", "505"},
      {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "431"},  // one line over 8 KiB
      {"GET / HTTP/1.1\r\nHost: a\r\n" + repeat("X:1\r\n", 100) + "\r\n", "431"},  // over 100 fields
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
      {"GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", "400"},                    // raw non-ASCII target
      {"GET foo HTTP/1.1\r\nHost: a\r\n\r\n", "400"},                           // no target form
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n", "400"},
      {"\r\n\r\n", "400"},                                                        // empty request line
  };
  for (const auto& c : cases) {
    std::string out = rawExchange(f.addr, c.bytes);
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.bytes.substr(0, 40);
  }
  EXPECT_EQ(f.handled, 0);
}

TEST(HttpServer, HeadLimitCountsTheHeadWithoutItsBlankLine) {
  http::ServerLimits limits;
  Fixture f(limits);
  // Request line and fields joined by "\r\n", then "\r\n\r\n": the limit is on the first part.
  auto head = [&](size_t size) {
    std::string h = "GET /big HTTP/1.1\r\nHost: a";
    while (h.size() + 2 + 8000 + 3 < size) h += "\r\nX: " + std::string(8000, 'v');
    h += "\r\nY: ";
    h += std::string(size - h.size(), 'w');
    return h + "\r\nConnection: close\r\n\r\n";
  };
  // "Connection: close" is part of the head too: leave room for it.
  const size_t closeField = std::string("\r\nConnection: close").size();
  std::string fits = head(limits.maxHeaderBytes - closeField);
  ASSERT_EQ(fits.size(), limits.maxHeaderBytes + 4);
  EXPECT_NE(rawExchange(f.addr, fits).find("200 OK"), std::string::npos);
  std::string over = head(limits.maxHeaderBytes - closeField + 1);
  EXPECT_EQ(rawExchange(f.addr, over).substr(0, 12), "HTTP/1.1 431");
}

TEST(HttpServer, SlowSendersTimeOutWithoutBlockingOthers) {
  http::ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.readTimeout = 600ms;
  Fixture f(limits);
  // One client that never finishes its head, one that promises a body and stalls.
  auto slowHead = dial(f.addr);
  auto slowBody = dial(f.addr);
  ASSERT_TRUE(slowHead && slowBody);
  send(*slowHead, "GET / HTTP/1.1\r\nHo");
  send(*slowBody, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nab");

  // Others are served meanwhile.
  auto reply = http::exchange(f.addr, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Clock::now() + 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // Both slow connections are closed by the server within their limits.
  char buf[256];
  slowHead->setReadDeadline(Clock::now() + 3s);
  auto n = slowHead->read(buf, sizeof buf);
  EXPECT_TRUE(n && *n == 0);
  std::string got = readAll(*slowBody);
  EXPECT_NE(got.find("body=2"), std::string::npos) << got;  // the handler saw what arrived in time
}

TEST(HttpServer, CapsConcurrentConnectionsAndStopsCleanly) {
  http::ServerLimits limits;
  limits.maxConnections = 4;
  Fixture f(limits);
  std::vector<ConnPtr> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(dial(f.addr));
  std::this_thread::sleep_for(100ms);
  // The fifth is closed at once.
  std::string out = rawExchange(f.addr, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1000ms);
  EXPECT_EQ(out, "");
  idle.clear();
  std::this_thread::sleep_for(100ms);
  out = rawExchange(f.addr, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  // stop() returns although a client still holds a connection open.
  auto held = dial(f.addr);
  std::this_thread::sleep_for(50ms);
  f.server->stop();
}

TEST(HttpServer, ExpectContinueIsAnswered) {
  Fixture f;
  auto c = dial(f.addr);
  ASSERT_TRUE(c);
  send(*c, "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  char buf[256];
  c->setReadDeadline(Clock::now() + 2s);
  auto n = c->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "HTTP/1.1 100 Continue\r\n\r\n");
  send(*c, "ok");
  n = c->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_NE(std::string(buf, *n).find("body=2"), std::string::npos);
}
