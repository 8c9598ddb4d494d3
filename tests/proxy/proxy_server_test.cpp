// The proxy server against real clients: curl for the everyday paths, raw sockets for the exact
// bytes of replies, error responses, early data and half-close.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/relay.h"
#include "support/net_helpers.h"
#include "proxy_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test;

const std::string kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
// Version 5, code 0 for success, a reserved byte, address type 1, then four address bytes and two
// port bytes, all zero. The s suffix matters: without it the string would end at the first zero
// byte, after one byte.
const std::string kSocksOK = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;

// Header order and spacing are part of the expectation, since callers compare the whole response
// as text.
std::string httpError(int code, const char* reason) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

// The proxy dialled each case's destination, in the order of the cases, and nothing else.
template <class Case, size_t N>
void expectDialled(DialLog& log, const Case (&cases)[N]) {
  // Order can be checked only because the callers read each client to its end before starting the
  // next. The size check has to come first: with fewer dials than cases the loop would index past
  // the end of the log.
  auto asked = log.asked();
  ASSERT_EQ(asked.size(), N);
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(asked[i], cases[i].want);
}

// Bytes sent right behind the handshake (made for the echo server's port) reach the echo server
// first and come back after the proxy's reply; the relay then goes on.
void expectBytesSentAheadRelayed(const std::function<std::string(uint16_t port)>& handshake, const std::string& reply) {
  TestServer echo(test::echoHandler);
  DialLog log;
  RunningProxy proxy(log.dial(test::toServer(echo.addr())));
  RawClient cl("127.0.0.1", proxy.port());
  // Handshake and payload go out in one send, so the proxy may read past the end of the handshake.
  // Whatever it has read beyond it must be passed on to the destination, not dropped.
  cl.send(handshake(echo.port()) + "EARLY");
  // The read asks for an exact count, as the connection stays open here and reading to the end
  // would wait.
  EXPECT_EQ(test::hex(cl.recvN(reply.size() + 5)), test::hex(reply + "EARLY"));
  cl.send("LATER");
  EXPECT_EQ(cl.recvN(5), "LATER");
}

TEST(ProxyCurl, Socks5AndSocks5Hostname) {
  auto head = std::make_shared<test::Recorded>();
  TestServer server(test::httpHandler(head, kHello));
  DialLog log;
  RunningProxy proxy(log.dial(test::toServer(server.addr())));
  ASSERT_TRUE(proxy.ok());
  std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
  auto r = test::runCurl({"--socks5", "127.0.0.1:" + std::to_string(proxy.port()), target});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  // With --socks5-hostname curl leaves name lookup to the proxy, so the log must show "localhost"
  // itself and not an address it resolves to.
  r = test::runCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(proxy.port()),
                     "http://localhost:" + std::to_string(server.port()) + "/b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(log.asked(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port()),
                                                   "localhost:" + std::to_string(server.port())}));
}

TEST(ProxyCurl, Socks5RefusedAndUnreachable) {
  // The dial result is fixed per proxy, hence two of them: a refused dial must become reply code 2
  // and an unreachable one code 5.
  DialLog refusing, failing;
  RunningProxy refuse(refusing.dial(test::refuseAll()));
  RunningProxy fail(failing.dial(test::unreachable()));
  auto r = test::runCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(refuse.port()), "http://example.com/"});
  EXPECT_EQ(r.exitCode, 97) << r.err;  // curl's "proxy handshake" failure
  // curl names the SOCKS5 reply code it got: 2, "connection not allowed by ruleset".
  EXPECT_NE(r.err.find("SOCKS5 connection to example.com. (2)"), std::string::npos) << r.err;
  r = test::runCurl({"--socks5-hostname", "127.0.0.1:" + std::to_string(fail.port()), "http://example.com/"});
  EXPECT_EQ(r.exitCode, 97) << r.err;
  EXPECT_NE(r.err.find("SOCKS5 connection to example.com. (5)"), std::string::npos) << r.err;
}

TEST(ProxyCurl, HttpPlainForwardingInOriginForm) {
  auto head = std::make_shared<test::Recorded>();
  TestServer server(test::httpHandler(head, kHello));
  DialLog log;
  RunningProxy proxy(log.dial(test::toServer(server.addr())));
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Without a tunnel curl sends the proxy the full URL in the request line. The fixed user agent
  // keeps curl's version out of the expected head.
  auto r = test::runCurl({"-x", proxy.url("http"), "-A", "t/1", "http://" + host + "/p/q?x=1&y=2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  // The whole head is compared, so this also shows that the scheme and host left the request line,
  // that the query survived, and that curl's own Proxy-Connection header was not passed on.
  EXPECT_EQ(head->get(), "GET /p/q?x=1&y=2 HTTP/1.1\r\nHost: " + host +
                       "\r\nUser-Agent: t/1\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(log.asked(), std::vector<std::string>{host});
}

TEST(ProxyCurl, HttpConnect) {
  auto head = std::make_shared<test::Recorded>();
  TestServer server(test::httpHandler(head, kHello));
  DialLog ok, refusing, failing;
  RunningProxy tunnel(ok.dial(test::toServer(server.addr())));
  RunningProxy refuse(refusing.dial(test::refuseAll()));
  RunningProxy fail(failing.dial(test::unreachable()));
  std::string target = "http://127.0.0.1:" + std::to_string(server.port()) + "/in-tunnel";

  auto r = test::runCurl({"-x", tunnel.url("http"), "--proxytunnel", target});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(head->get().substr(0, 19), "GET /in-tunnel HTTP");  // the tunnel carries the client's own request
  EXPECT_EQ(ok.asked(), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});

  r = test::runCurl({"-x", refuse.url("http"), "--proxytunnel", target});
  // 56 is curl's receive error, which it returns when the proxy answers CONNECT with a failure
  // status. A refused dial gives 403, an unreachable one 502.
  EXPECT_EQ(r.exitCode, 56) << r.err;
  EXPECT_NE(r.err.find("response 403"), std::string::npos) << r.err;
  r = test::runCurl({"-x", fail.url("http"), "--proxytunnel", target});
  EXPECT_EQ(r.exitCode, 56) << r.err;
  EXPECT_NE(r.err.find("response 502"), std::string::npos) << r.err;
}

TEST(ProxySocks, RepliesAndEndings) {
  TestServer echo(test::echoHandler);
  DialLog log;
  RunningProxy proxy(log.dial(test::toServer(echo.addr())));
  struct Case {
    const char* name;
    std::string send;
    bool halfClose;  // end our sending direction after the bytes
    // Everything the client receives until the connection ends; an empty string means it is closed
    // without a byte.
    std::string want;
  };
  // Requests that parse but can't be served get a reply code: 7 for a command other than CONNECT,
  // 8 for an unknown address type. Malformed or cut-off input gets no further reply. In "truncated
  // request" the name length says 10 but three bytes follow; that literal is split because \x0a
  // would otherwise take in the letters abc as hex digits.
  const Case cases[] = {
      {"only username/password offered", "\x05\x01\x02\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, true,
       kGreetingReply + kSocksOK},
      {"bind", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, false, kGreetingReply + socksReply(0x07)},
      {"udp associate", "\x05\x01\x00\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50"s, false,
       kGreetingReply + socksReply(0x07)},
      {"address type 5", "\x05\x01\x00\x05\x01\x00\x05"s, false, kGreetingReply + socksReply(0x08)},
      {"bad version in request", "\x05\x01\x00\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, false, kGreetingReply},
      {"socks4", "\x04\x01\x00\x50\x7f\x00\x00\x01user\x00"s, false, ""},
      {"truncated greeting", "\x05"s, true, ""},
      {"method count larger than the methods sent", "\x05\x05\x00\x01"s, true, ""},
      {"truncated request", "\x05\x01\x00\x05\x01\x00\x03\x0a" "abc"s, true, kGreetingReply},
      {"truncated port", "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00"s, true, kGreetingReply},
  };
  for (const Case& c : cases) {
    RawClient cl("127.0.0.1", proxy.port());
    ASSERT_TRUE(cl.ok());
    cl.send(c.send);
    // For the truncated cases this end of input tells the proxy that the missing bytes won't come.
    // In the first case it ends the echo relay, so that the read below can finish. The other cases
    // leave the direction open, so the proxy has to close by itself.
    if (c.halfClose) cl.shutdownWrite();
    bool timedOut = false;
    EXPECT_EQ(test::hex(cl.recvAll(5s, &timedOut)), test::hex(c.want)) << c.name;
    EXPECT_FALSE(timedOut) << c.name << ": the proxy did not close the connection";
  }
  EXPECT_EQ(log.asked().size(), 1u);  // only the one complete CONNECT was dialled
}

TEST(ProxySocks, DestinationTexts) {
  DialLog log;
  RunningProxy proxy(log.dial(test::refuseAll()));
  struct Case {
    // The loop puts the CONNECT request bytes in front and port 0x0050, which is 80, behind.
    std::string addr;  // address type and address
    std::string want;
  };
  // 255 is the longest name the one-byte length field can state.
  const std::string name255(255, 'n');
  // An IPv4-mapped address comes out as plain IPv4: cb 00 71 05 is 203.0.113.5. An empty name is
  // still dialled, as ":80", and a name containing a colon is put in brackets so that the port
  // stays separable.
  const Case cases[] = {
      {"\x01\xc0\xa8\x00\x0a"s, "192.168.0.10:80"},
      {"\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"s, "[2001:db8::1]:80"},
      {"\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xcb\x00\x71\x05"s, "203.0.113.5:80"},
      {"\x03\x00"s, ":80"},
      {"\x03\x0b" "example.com"s, "example.com:80"},
      {"\x03\xff"s + name255, name255 + ":80"},
      {"\x03\x03" "a:b"s, "[a:b]:80"},
  };
  for (const Case& c : cases) {
    RawClient cl("127.0.0.1", proxy.port());
    cl.send("\x05\x01\x00\x05\x01\x00"s + c.addr + "\x00\x50"s);
    // Every dial is refused, so each case ends with the same reply 2 and the cases differ only in
    // the logged text.
    EXPECT_EQ(test::hex(cl.recvAll()), test::hex(kGreetingReply + socksReply(0x02))) << c.want;
  }
  expectDialled(log, cases);
}

TEST(ProxySocks, BytesSentAheadReachTheDestinationFirst) {
  expectBytesSentAheadRelayed(socksConnect, kGreetingReply + kSocksOK);
}

// A client whose request came in time but whose dial failed only after its handshake time ran
// out gets no failure reply: the proxy just closes the connection.
TEST(ProxyHandshake, NoFailureReplyAfterTheDeadline) {
  struct Case {
    const char* name;
    std::string request, want;
  };
  const Case cases[] = {
      {"socks5", socksConnect(80), kGreetingReply},
      {"http connect", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", ""},
      {"http plain", "GET http://example.com/ HTTP/1.1\r\n\r\n", ""},
  };
  DialLog log;
  // The dial fails after 3s against a handshake limit of 1s, so the failure is known about two
  // seconds too late to be reported.
  RunningProxy proxy(log.dial(test::unreachableAfter(3s)), nullptr, "127.0.0.1:0", ProxyLimits{.handshakeTimeout = 1s});
  // All clients are connected and have sent their request before the first is read, so their waits
  // can overlap instead of adding up.
  std::vector<RawClient> clients;
  for (const Case& c : cases) {
    clients.emplace_back("127.0.0.1", proxy.port());
    ASSERT_TRUE(clients.back().ok());
    clients.back().send(c.request);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    bool timedOut = false;
    // The SOCKS5 client still gets the greeting reply, because that is sent before the dial
    // starts.
    EXPECT_EQ(test::hex(clients[i].recvAll(20s, &timedOut)), test::hex(cases[i].want)) << cases[i].name;
    EXPECT_FALSE(timedOut) << cases[i].name << ": the proxy did not close the connection";
  }
  // Without this count, a proxy that timed out before it had read the requests would pass as well.
  EXPECT_EQ(log.asked().size(), 3u) << "every request arrived in time to be dialled";
}

TEST(ProxyHttp, ErrorResponsesByteForByte) {
  struct Case {
    const char* name;
    // Dial result for this case; it differs between cases, which is why the loop builds a new
    // proxy each time.
    DialLog::Route route;
    std::string request, want;
  };
  // A refused dial is 403 for CONNECT but 502 for a plain request, while an unreachable
  // destination is 502 for both. The flood case sends 9000 bytes of a header line that never ends
  // and keeps the connection open, so the proxy must give up on its own.
  const Case cases[] = {
      {"origin form", test::refuseAll(), "GET /path HTTP/1.1\r\nHost: example.com\r\n\r\n",
       httpError(400, "Bad Request")},
      {"connect refused", test::refuseAll(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n", httpError(403, "Forbidden")},
      {"plain refused", test::refuseAll(), "GET http://example.com/ HTTP/1.1\r\n\r\n", httpError(502, "Bad Gateway")},
      {"connect unreachable", test::unreachable(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       httpError(502, "Bad Gateway")},
      {"plain unreachable", test::unreachable(), "GET http://example.com/ HTTP/1.1\r\n\r\n",
       httpError(502, "Bad Gateway")},
      {"unparsable", test::refuseAll(), "HELLO\r\n\r\n", ""},
      {"header flood line", test::refuseAll(), "GET http://h/ HTTP/1.1\r\nX: " + std::string(9000, 'x'), ""},
  };
  for (const Case& c : cases) {
    DialLog log;
    RunningProxy proxy(log.dial(c.route));
    RawClient cl("127.0.0.1", proxy.port());
    cl.send(c.request);
    bool timedOut = false;
    EXPECT_EQ(cl.recvAll(5s, &timedOut), c.want) << c.name;
    EXPECT_FALSE(timedOut) << c.name;
  }
}

TEST(ProxyHttp, DestinationTexts) {
  struct Case {
    std::string request, want;
  };
  // Plain requests get port 80 when the URL has none, and user information is left out of the
  // destination. Host counts only in the last case, where the CONNECT target "/" names no
  // destination.
  const Case cases[] = {
      {"GET http://h/ HTTP/1.1\r\n\r\n", "h:80"},
      {"GET http://h:8080/x HTTP/1.1\r\n\r\n", "h:8080"},
      {"GET http://[::1]/ HTTP/1.1\r\n\r\n", "[::1]:80"},
      {"GET http://[::1]:81/ HTTP/1.1\r\nHost: other:1\r\n\r\n", "[::1]:81"},  // Host is not used
      {"GET http://u:p@h/ HTTP/1.1\r\n\r\n", "h:80"},
      {"CONNECT h HTTP/1.1\r\n\r\n", "h"},  // used unchanged: no port added
      {"CONNECT / HTTP/1.1\r\nHost: hh:5\r\n\r\n", "hh:5"},
  };
  DialLog log;
  RunningProxy proxy(log.dial(test::unreachable()));
  for (const Case& c : cases) {
    RawClient cl("127.0.0.1", proxy.port());
    cl.send(c.request);
    // Waiting for the connection to end means this dial is logged before the next client starts,
    // which keeps the log in case order.
    cl.recvAll();
  }
  expectDialled(log, cases);
}

TEST(ProxyHttp, ConnectRelaysBytesSentAhead) {
  // The port is ignored because the dial goes to the echo server whatever host the request names.
  expectBytesSentAheadRelayed([](uint16_t) { return "CONNECT somewhere:1 HTTP/1.1\r\nHost: somewhere:1\r\n\r\n"s; },
                              "HTTP/1.1 200 Connection Established\r\n\r\n");
}

TEST(ProxyHttp, ForwardsHeadRewrittenAndTheRestRaw) {
  auto got = std::make_shared<test::Recorded>();
  TestServer server([got](int fd) {
    // The handler answers only after reading to the end, so the client's half-close must travel
    // through the proxy or neither side would get any further.
    got->set(test::readAll(fd));
    test::writeAll(fd, "ok");
  });
  DialLog log;
  RunningProxy proxy(log.dial(test::toServer(server.addr())));
  RawClient cl("127.0.0.1", proxy.port());
  // Only the first head is rewritten. This second request travels behind the body and must arrive
  // unchanged, even its Proxy-Connection header.
  std::string second = "GET /second HTTP/1.1\r\nProxy-Connection: x\r\n\r\n";
  cl.send("POST http://h.example:9/submit?a=b HTTP/1.0\r\nHost: wrong\r\nProxy-Connection: keep-alive\r\n"
          "Connection: keep-alive, Upgrade\r\nContent-Length: 4\r\nConnection: x\r\n\r\nBODY" +
          second);
  cl.shutdownWrite();
  EXPECT_EQ(cl.recvAll(), "ok");
  // Host is taken from the URL instead of the client's "wrong", the version becomes 1.1, and both
  // Connection headers and Proxy-Connection give way to a single "Connection: close".
  EXPECT_EQ(got->get(),
            "POST /submit?a=b HTTP/1.1\r\nHost: h.example:9\r\nConnection: close\r\nContent-Length: 4\r\n\r\nBODY" +
                second);
  EXPECT_EQ(log.asked(), std::vector<std::string>{"h.example:9"});
}

TEST(ProxyRelay, HalfCloseInBothOrders) {
  auto rest = std::make_shared<test::Recorded>();
  TestServer server([rest](int fd) {
    test::writeAll(fd, "bye");
    ::shutdown(fd, SHUT_WR);    // the destination is done sending...
    rest->set(test::readAll(fd));  // ...but still reads until the client ends
  });
  DialLog log;
  RunningProxy proxy(log.dial(test::toServer(server.addr())));
  RawClient cl("127.0.0.1", proxy.port());
  cl.send(socksConnect(server.port()));
  bool timedOut = false;
  EXPECT_EQ(cl.recvAll(5s, &timedOut), kGreetingReply + kSocksOK + "bye");
  EXPECT_FALSE(timedOut) << "the client's receiving direction did not end";
  // The client has already seen the end of the destination's data, yet its own direction must
  // still carry bytes.
  cl.send("still sending");
  cl.shutdownWrite();
  // The record is filled on the server's thread once it has read to the end, so the test has to
  // wait for it.
  ASSERT_TRUE(test::eventually([&] { return !rest->get().empty(); }));
  EXPECT_EQ(rest->get(), "still sending");
}

// Once one direction of a relay has ended, the other ends after an idle time without a byte, so
// a client that left cannot pin a relay to a destination that never closes; a direction that
// still moves bytes, or a relay idle with both directions open, is never cut.
TEST(ProxyRelay, HalfClosedRelaysEndWhenIdle) {
  const ProxyLimits limits{.halfClosedIdle = 1s};
  {  // the client leaves; the destination neither sends nor closes
    // Keeps the destination's handler from returning, and so from closing its side, until the
    // checks are done. It is declared before the server because the handler refers to it.
    std::atomic<bool> release{false};
    TestServer server([&release](int fd) {
      (void)test::readAll(fd);
      test::eventually([&] { return release.load(); }, 30s);
    });
    DialLog log;
    RunningProxy proxy(log.dial(test::toServer(server.addr())), nullptr, "127.0.0.1:0", limits);
    startRelayThreads();  // the process's own, counted before
    // Taken once server and proxy exist, so the only extra thread allowed later is the handler of
    // this one connection.
    const int threads0 = test::threadCount();
    {
      RawClient cl("127.0.0.1", proxy.port());
      cl.send(socksConnect(server.port()) + "hi");
      // Reading both replies before leaving makes sure there was a relay to clean up.
      EXPECT_EQ(cl.recvN(kGreetingReply.size() + kSocksOK.size()), kGreetingReply + kSocksOK);
    }
    // What stays is the destination's own thread; the relay is gone.
    EXPECT_TRUE(test::eventually([&] { return relaysOnEvents() == 0 && test::threadCount() <= threads0 + 1; }, 10s))
        << "the relay outlived its client: " << relaysOnEvents() << " relays, " << test::threadCount()
        << " threads, " << threads0 << " before";
    release = true;
  }
  {  // the client is done sending; the destination goes on talking, slowly, then closes
    TestServer server([](int fd) {
      // Six bytes 400ms apart take 2.4s, longer than the 1s limit, though each gap is shorter. If
      // the time were counted from the half-close instead of the last byte, the client would get
      // only about two of them.
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(400ms);
        test::writeAll(fd, "x");
      }
      ::shutdown(fd, SHUT_WR);
      (void)test::readAll(fd);
    });
    DialLog log;
    RunningProxy proxy(log.dial(test::toServer(server.addr())), nullptr, "127.0.0.1:0", limits);
    RawClient cl("127.0.0.1", proxy.port());
    cl.send(socksConnect(server.port()));
    cl.shutdownWrite();
    EXPECT_EQ(cl.recvAll(20s), kGreetingReply + kSocksOK + "xxxxxx");
  }
  {  // both directions open and silent for longer than the idle time
    TestServer echo(test::echoHandler);
    DialLog log;
    RunningProxy proxy(log.dial(test::toServer(echo.addr())), nullptr, "127.0.0.1:0", limits);
    RawClient cl("127.0.0.1", proxy.port());
    cl.send(socksConnect(echo.port()));
    EXPECT_EQ(cl.recvN(kGreetingReply.size() + kSocksOK.size()), kGreetingReply + kSocksOK);
    // More than twice the idle limit, which must not apply while neither direction has ended.
    std::this_thread::sleep_for(2500ms);
    cl.send("ping");
    EXPECT_EQ(cl.recvN(4), "ping");
  }
}

TEST(ProxyFilter, AddrIP) {
  struct Case {
    Addr addr;
    const char* want;  // "" for none
  };
  // These addresses have an empty IP field, so the result must come from parsing the text. Text
  // that holds no IP, such as a socket path, gives none.
  Addr other{"pipe", "10.0.0.1:5", IP(), 0};
  Addr otherMapped{"lwip", "[::ffff:10.0.0.2]:5", IP(), 0};
  Addr otherBad{"unix", "/run/sock", IP(), 0};
  Addr tcpNoIP{"tcp", "?", IP(), 0};
  const Case cases[] = {
      {Addr::tcp(IP::v4(100, 64, 3, 9), 1), "100.64.3.9"},
      {Addr::tcp(*parseIP("::ffff:100.64.3.9"), 1), "100.64.3.9"},
      {Addr::tcp(*parseIP("fd00::1"), 1), "fd00::1"},
      {tcpNoIP, ""},
      {other, "10.0.0.1"},
      {otherMapped, "10.0.0.2"},
      {otherBad, ""},
  };
  for (const Case& c : cases) {
    auto ip = addrIP(c.addr);
    EXPECT_EQ(ip ? ip->str() : "", c.want) << c.addr.text;
    if (ip) {
      // Mapped addresses must come back as real IPv4, otherwise an IPv4 range would not match them
      // in a filter.
      EXPECT_FALSE(ip->is4in6());
    }
  }
}

TEST(ProxyFilter, OnlyFrom) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool admitted;
  };
  const Case cases[] = {
      {"100.64.0.0/10", "100.64.3.9", true},
      {"  100.64.0.0/10 \n", "100.64.3.9", true},
      {"100.64.0.0/10", "192.168.1.5", false},
      {"100.64.0.0/10", "::ffff:100.64.3.9", true},  // mapped sources count as IPv4
      {"100.64.0.0/10", "64:ff9b::6440:309", false},  // a real IPv6 source never matches
      {"not a cidr", "100.64.3.9", false},
      {"", "100.64.3.9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(onlyFrom(c.cidr)(Addr::tcp(*parseIP(c.ip), 4000)), c.admitted) << c.cidr << " " << c.ip;
  }
}

TEST(ProxyFilter, RejectedClientsAreClosedWithoutAByte) {
  DialLog log;
  RunningProxy proxy(log.dial(test::unreachable()), onlyFrom("127.0.0.0/30"), "127.0.0.1:0");
  RawClient inside("127.0.0.1", proxy.port(), "127.0.0.2");
  RawClient outside("127.0.0.1", proxy.port(), "127.0.0.9");
  ASSERT_TRUE(inside.ok() && outside.ok());
  outside.send(socksConnect(80));
  inside.send(socksConnect(80));
  EXPECT_TRUE(outside.closedWithoutData());
  // The admitted client gets as far as the failing dial, reply code 5, which shows that the filter
  // and not the proxy as a whole turned the other away.
  EXPECT_EQ(test::hex(inside.recvAll()), test::hex(kGreetingReply + socksReply(0x05)));
  // The single dial belongs to the admitted client; the rejected one sent the same request without
  // causing one.
  EXPECT_EQ(log.asked().size(), 1u);
}

}  // namespace
}  // namespace tavrin
