// The local API's HTTP server against hostile and sloppy clients.
#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "net/tcp.h"
#include "support/eventually.h"
#include "support/net_helpers.h"
#include "support/proc_counts.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  std::string addr;
  std::unique_ptr<http::Server> server;
  std::atomic<int> handled{0};

  // A guarded fixture refuses requests without "X-Token: ok" the way the daemon's guard does.
  explicit Fixture(http::ServerLimits limits = {}, bool guarded = false) {
    auto ln = http::listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().message();
    addr = (*ln)->addr().text;
    server = std::make_unique<http::Server>(*ln, [this, guarded](http::Request& r, http::Response& w) {
      ++handled;
      if (guarded && r.header("X-Token") != "ok") {
        w.status = 401;
        w.body = "refused";
        w.close = true;
        return;
      }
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
  // A host with a zone is the handler's to judge.
  out = rawExchange(f.addr, "GET /z HTTP/1.1\r\nHost: [fe80::1%25lo]:8744\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("GET /z host=[fe80::1%25lo]:8744 body=0"), std::string::npos) << out;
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
  // Lines have no limit of their own: one field may take all of it.
  auto head = [&](size_t size) {
    std::string h = "GET /big HTTP/1.1\r\nHost: a\r\nY: ";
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
  // Four requests whose handlers wait for a promised body: busy connections are never closed to
  // make room, so a fifth is closed at once.
  std::vector<ConnPtr> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(dial(f.addr));
    send(*busy.back(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n");
  }
  ASSERT_TRUE(tavrin::testing::eventually([&] { return f.handled == 4; }));
  std::string out = rawExchange(f.addr, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1000ms);
  EXPECT_EQ(out, "");
  busy.clear();

  // Connections that wait for a request make room, the one that has waited longest first.
  std::vector<ConnPtr> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(dial(f.addr));
    std::this_thread::sleep_for(50ms);  // accepted in this order
  }
  out = rawExchange(f.addr, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  EXPECT_EQ(readAll(*idle[0]), "");  // closed by the server, not at the end of the read limit
  char byte;
  for (size_t i = 1; i < idle.size(); ++i) {
    idle[i]->setReadDeadline(Clock::now() + 200ms);
    auto n = idle[i]->read(&byte, 1);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is(ErrKind::Timeout)) << i << ": " << n.error().message();
  }

  // stop() returns although clients still hold connections open.
  auto held = dial(f.addr);
  std::this_thread::sleep_for(50ms);
  f.server->stop();
}

// A handler that asks for it ends the connection after its reply, even on a request that would
// keep it.
TEST(HttpServer, RefusedRequestsEndTheConnection) {
  Fixture f({}, true);
  auto c = dial(f.addr);
  ASSERT_TRUE(c);
  send(*c, "GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string out = readAll(*c);
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 401") << out;
  EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("refused")) << out;
  // With the token the connection is kept.
  c = dial(f.addr);
  ASSERT_TRUE(c);
  send(*c, "GET /a HTTP/1.1\r\nHost: a\r\nX-Token: ok\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\nX-Token: ok\r\nConnection: close\r\n\r\n");
  out = readAll(*c);
  EXPECT_NE(out.find("GET /a"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b"), std::string::npos) << out;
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

namespace {

enum class Attack { Idle, RefusedThenIdle, AnsweredThenIdle, SlowHead };

// Connections of one local attacker, without the token except for the ones that stay after an
// answer. Slow heads get a further byte every 200 ms from a thread of their own, until the
// attacker is dropped.
class Attacker {
 public:
  Attacker(const std::string& addr, Attack attack, int count) {
    for (int i = 0; i < count; ++i) {
      auto c = dialTCP(Context::withTimeout(Context(), 5s), "tcp", addr);
      if (!c) continue;  // the kernel's queue may be full for a moment; fewer attackers is fine
      conns_.push_back(std::move(*c));
      Conn& conn = *conns_.back();
      conn.setWriteDeadline(Clock::now() + 2s);
      if (attack == Attack::RefusedThenIdle) {
        ask(conn, "GET /status HTTP/1.1\r\nHost: a\r\n\r\n", "refused");
      } else if (attack == Attack::AnsweredThenIdle) {
        ask(conn, "GET /status HTTP/1.1\r\nHost: a\r\nX-Token: ok\r\n\r\n", "body=0");
      } else if (attack == Attack::SlowHead) {
        (void)conn.write("G", 1);
      }
    }
    if (attack == Attack::SlowHead) drip_ = std::thread([this] { drip(); });
  }
  ~Attacker() {
    done_ = true;
    if (drip_.joinable()) drip_.join();
  }
  size_t size() const { return conns_.size(); }

 private:
  // Sends the request and reads its reply (up to the body's end), or until the server closes.
  static void ask(Conn& c, std::string_view request, std::string_view bodyEnd) {
    if (c.write(request.data(), request.size())) return;
    c.setReadDeadline(Clock::now() + 5s);
    std::string got;
    char buf[1024];
    while (got.size() < 4096 && !got.ends_with(bodyEnd)) {
      auto n = c.read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
  }

  void drip() {
    const std::string head = "ET /status HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(4000, 'p');
    for (size_t i = 0; i < head.size() && !done_; ++i) {
      for (auto& c : conns_) {
        c->setWriteDeadline(Clock::now() + 100ms);
        (void)c->write(&head[i], 1);  // fails once the server has closed it
      }
      for (int slice = 0; slice < 20 && !done_; ++slice) std::this_thread::sleep_for(10ms);
    }
  }

  std::vector<ConnPtr> conns_;
  std::thread drip_;
  std::atomic<bool> done_{false};
};

// How many of `calls` sequential requests with the token get their reply.
int servedOf(const std::string& addr, int calls) {
  int served = 0;
  for (int i = 0; i < calls; ++i) {
    auto reply = http::exchange(addr, "GET /ok HTTP/1.1\r\nHost: a\r\nX-Token: ok\r\nConnection: close\r\n\r\n",
                                Clock::now() + 10s);
    if (reply && reply->status == 200) ++served;
  }
  return served;
}

}  // namespace

TEST(HttpServer, LocalFloodsCannotLockOutAPromptClient) {
  const size_t cap = 32;
  struct Case {
    const char* name;
    Attack attack;
    int connections;
  } cases[] = {
      {"idle connections", Attack::Idle, 3 * cap},
      {"refused and then idle", Attack::RefusedThenIdle, 2 * cap},
      {"answered and then idle on the kept connection", Attack::AnsweredThenIdle, 2 * cap},
      {"slow senders of a head", Attack::SlowHead, 2 * cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerLimits limits;
    limits.maxConnections = cap;
    // Long enough that no attacker is timed out while the test runs.
    limits.headerTimeout = limits.readTimeout = limits.idleTimeout = 120s;
    Fixture f(limits, true);
    const int threads = tavrin::testing::threadCount();
    const int fds = tavrin::testing::fdCount();

    Attacker attacker(f.addr, c.attack, c.connections);
    // The server's own: one thread and one descriptor a connection at most; the attacker's
    // descriptors and its dripping thread are in this process too.
    const int threadBound = threads + static_cast<int>(cap) + 1;
    const int fdBound = fds + static_cast<int>(cap + attacker.size()) + 1;
    EXPECT_TRUE(tavrin::testing::settlesTo(threadBound, fdBound)) << tavrin::testing::threadCount() << " threads, "
                                                          << tavrin::testing::fdCount() << " descriptors";

    EXPECT_GE(servedOf(f.addr, 100), 99);
    EXPECT_TRUE(tavrin::testing::settlesTo(threadBound, fdBound)) << tavrin::testing::threadCount() << " threads, "
                                                          << tavrin::testing::fdCount() << " descriptors";
  }
}

// The client reads a reply's body within maxBody, whatever lengths the server claims.
TEST(HttpClient, BodiesAreReadWithinTheirLimits) {
  struct Case {
    const char* name;
    std::string reply;
    size_t maxBody;
    std::string wantBody, wantErr;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const Case cases[] = {
      {"chunks", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 100, "abcde", ""},
      {"chunks cut at maxBody", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 4, "abcd", ""},
      {"a chunk larger than memory", chunked + "fffffffffffff\r\nabc", 100, "", "unexpected end of reply"},
      {"length", sized + "5\r\n\r\nabcde", 100, "abcde", ""},
      {"length cut at maxBody", sized + "5\r\n\r\nabcde", 3, "abc", ""},
      {"length beyond the stream", sized + "99999999999\r\n\r\nabc", 1 << 30, "", "unexpected end of reply"},
  };
  for (const Case& c : cases) {
    test::TestServer server(test::httpHandler(std::make_shared<test::Recorded>(), c.reply));
    auto reply = http::exchange(server.addr(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                                Clock::now() + 5s, c.maxBody);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->body, c.wantBody) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().message(), c.wantErr) << c.name;
    }
  }
}
