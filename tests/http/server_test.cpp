// The local API's HTTP server against hostile and sloppy clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/client.h"
#include "http/io.h"
#include "http/server.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::string addr;
  std::unique_ptr<http::Server> server;
  std::atomic<int> handled{0};

  explicit Fixture(http::ServerLimits limits = {}) {
    auto fd = http::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    server = std::make_unique<http::Server>(*fd, [this](http::Request& r, http::Response& w) {
      ++handled;
      std::string body = r.readBody(65536);
      w.body = r.method() + " " + r.path() + " host=" + r.head.host + " body=" + std::to_string(body.size());
    }, limits);
    server->start();
  }
};

// Sends raw bytes and reads until the server closes or the limit passes.
std::string rawExchange(const std::string& addr, const std::string& bytes, std::chrono::milliseconds limit = 3000ms) {
  auto fd = http::dialTCP(addr, http::Clock::now() + 2s);
  if (!fd) return "dial failed";
  http::writeAll(*fd, bytes, http::Clock::now() + 2s);
  std::string out;
  auto deadline = http::Clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto n = http::readSome(*fd, buf, sizeof buf, deadline);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  close(*fd);
  return out;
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
  };
  for (const auto& c : cases) {
    std::string out = rawExchange(f.addr, c.bytes);
    EXPECT_EQ(out.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.bytes.substr(0, 40);
  }
  EXPECT_EQ(f.handled, 0);
}

TEST(HttpServer, SlowSendersTimeOutWithoutBlockingOthers) {
  http::ServerLimits limits;
  limits.headerTimeout = 300ms;
  limits.readTimeout = 600ms;
  Fixture f(limits);
  // One client that never finishes its head, one that promises a body and stalls.
  auto slowHead = http::dialTCP(f.addr, http::Clock::now() + 1s);
  auto slowBody = http::dialTCP(f.addr, http::Clock::now() + 1s);
  ASSERT_TRUE(slowHead && slowBody);
  http::writeAll(*slowHead, "GET / HTTP/1.1\r\nHo", http::Clock::now() + 1s);
  http::writeAll(*slowBody, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nab", http::Clock::now() + 1s);

  // Others are served meanwhile.
  auto reply = http::exchange(f.addr, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", http::Clock::now() + 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // Both slow connections are closed by the server within their limits.
  char buf[256];
  auto n = http::readSome(*slowHead, buf, sizeof buf, http::Clock::now() + 3s);
  EXPECT_TRUE(n && *n == 0);
  std::string got;
  for (;;) {
    auto m = http::readSome(*slowBody, buf, sizeof buf, http::Clock::now() + 3s);
    if (!m || *m == 0) break;
    got.append(buf, *m);
  }
  EXPECT_NE(got.find("body=2"), std::string::npos) << got;  // the handler saw what arrived in time
  close(*slowHead);
  close(*slowBody);
}

TEST(HttpServer, CapsConcurrentConnectionsAndStopsCleanly) {
  http::ServerLimits limits;
  limits.maxConnections = 4;
  Fixture f(limits);
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(*http::dialTCP(f.addr, http::Clock::now() + 1s));
  std::this_thread::sleep_for(100ms);
  // The fifth is closed at once.
  std::string out = rawExchange(f.addr, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1000ms);
  EXPECT_EQ(out, "");
  for (int fd : idle) close(fd);
  std::this_thread::sleep_for(100ms);
  out = rawExchange(f.addr, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  // stop() returns although a client still holds a connection open.
  auto held = http::dialTCP(f.addr, http::Clock::now() + 1s);
  std::this_thread::sleep_for(50ms);
  f.server->stop();
  close(*held);
}

TEST(HttpServer, ExpectContinueIsAnswered) {
  Fixture f;
  auto fd = http::dialTCP(f.addr, http::Clock::now() + 1s);
  ASSERT_TRUE(fd);
  http::writeAll(*fd, "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", http::Clock::now() + 1s);
  char buf[256];
  auto n = http::readSome(*fd, buf, sizeof buf, http::Clock::now() + 2s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "HTTP/1.1 100 Continue\r\n\r\n");
  http::writeAll(*fd, "ok", http::Clock::now() + 1s);
  n = http::readSome(*fd, buf, sizeof buf, http::Clock::now() + 2s);
  ASSERT_TRUE(n);
  EXPECT_NE(std::string(buf, *n).find("body=2"), std::string::npos);
  close(*fd);
}
