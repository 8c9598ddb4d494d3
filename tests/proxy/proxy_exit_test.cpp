// The exit side: the guarded dial, the exit listener, and the SOCKS5
// client that devices use towards an exit.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>

#include "support/net_helpers.h"
#include "net/bufreader.h"
#include "proxy/exit.h"
#include "proxy/socks_client.h"
#include "proxy_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test;

// A host network whose lookups answer from a table and whose dials go to real sockets.
struct FakeNet {
  // A host missing from this table fails its lookup with "no such host". The addresses come back
  // in the order listed here, which the candidate-order test relies on.
  std::map<std::string, std::vector<IP>> names;
  // Appended without a lock, unlike DialLog's list, so read it only after the dial under test has
  // returned.
  std::vector<std::string> lookedUp;
  // Deadline of the latest lookup's context. It stays kNoDeadline until a lookup runs, so
  // comparing it with the caller's deadline also proves that one took place.
  Deadline lookupDeadline = kNoDeadline;
  DialLog log;
  // Both functions in the result point back into this object, so the FakeNet must outlive the
  // Dialer and whatever guardedDial builds from it.
  Dialer dialer(DialLog::Route route) {
    return Dialer{[this](const Context& ctx, std::string_view host) -> Result<std::vector<IP>> {
                    lookedUp.emplace_back(host);
                    lookupDeadline = ctx.deadline();
                    auto it = names.find(std::string(host));
                    if (it == names.end()) return Error("lookup " + std::string(host) + ": no such host");
                    return it->second;
                  },
                  log.dial(std::move(route))};
  }
};

// The refusal has to come from checking the destination, not from a failed connection. The route
// here answers "connection refused", so a dial that got past the guard would show up both in the
// error text and in the log.
TEST(GuardedDial, RefusesBeforeConnectingAnywhere) {
  FakeNet net;
  net.names["mixed.example"] = {*parseIP("198.51.100.20"), *parseIP("10.0.0.1")};
  net.names["private6.example"] = {*parseIP("2001:db8::1"), *parseIP("fd00::1")};
  dialFunc dial = guardedDial(net.dialer(test::unreachable()));
  for (const char* dest : {"127.0.0.1:80", "[::1]:80", "[::ffff:10.0.0.1]:80", "100.64.0.7:22", "mixed.example:443",
                           "private6.example:443"}) {
    auto r = dial(Context(), "tcp", dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_TRUE(isNotAllowed(r.error())) << dest;
    EXPECT_EQ(r.error().message(), "destination not allowed");
  }
  EXPECT_TRUE(net.log.asked().empty());
  // Address literals are judged without a lookup, so just the two names appear, once each.
  EXPECT_EQ(net.lookedUp, (std::vector<std::string>{"mixed.example", "private6.example"}));
}

TEST(GuardedDial, TriesCandidatesInOrderWithinTheCallersContext) {
  if (!test::privateNetwork()) GTEST_SKIP() << test::kNoPrivateNetwork;
  TestServer second(test::echoHandler, "198.51.100.20");
  std::string port = std::to_string(second.port());
  FakeNet net;
  // The refusing address comes first, so success on two.example proves the fallback. none.example
  // has no working candidate and shows which error survives.
  net.names["two.example"] = {*parseIP("198.51.100.21"), *parseIP("198.51.100.20")};
  net.names["none.example"] = {*parseIP("198.51.100.21"), *parseIP("203.0.113.5")};
  dialFunc dial = guardedDial(net.dialer([](const Context& ctx, std::string_view a) { return dialTCP(ctx, "tcp", a); }));

  Context ctx = Context::withTimeout(Context(), 15s);
  auto c = dial(ctx, "tcp", "two.example:" + port);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->remoteAddr().text, "198.51.100.20:" + port);
  EXPECT_EQ(net.lookupDeadline, ctx.deadline());  // the lookup ran under the caller's context

  auto failed = dial(ctx, "tcp", "none.example:" + port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dial tcp 203.0.113.5:" + port + ": connection refused");  // the last one
  // Two dials per name, in table order. The first name stops at its second address because that
  // one connected, the second because its list is exhausted.
  EXPECT_EQ(net.log.asked(), (std::vector<std::string>{"198.51.100.21:" + port, "198.51.100.20:" + port,
                                                       "198.51.100.21:" + port, "203.0.113.5:" + port}));

  auto unknown = dial(ctx, "tcp", "nowhere.example:80");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "lookup nowhere.example: no such host");
  EXPECT_FALSE(dial(ctx, "tcp", "no-port"));
}

TEST(GuardedDial, NameLookupStopsAtTheDeadline) {
  if (!test::privateNetwork()) GTEST_SKIP() << test::kNoPrivateNetwork;
  // Send every DNS query of this namespace into a hole, so that lookups hang: out through
  // loopback, dropped silently on the way back in (a drop on output would fail the send at once).
  ASSERT_EQ(test::runCommand({"ip", "route", "add", "default", "dev", "lo"}), 0);
  // The rules drop UDP and TCP port 53 alike, so a resolver that falls back to TCP hangs as well.
  // They sit in a table of their own, so that deleting the table removes them all.
  ASSERT_EQ(test::runCommand({"nft", "add table inet dnshole; add chain inet dnshole out { type filter hook prerouting "
                                     "priority 0; }; add rule inet dnshole out udp dport 53 drop; add rule inet "
                                     "dnshole out tcp dport 53 drop"}),
            0);
  dialFunc dial = guardedDial(hostDialer());
  auto start = Clock::now();
  auto r = dial(Context::withTimeout(Context(), 300ms), "tcp", "hangs.example:80");
  auto took = Clock::now() - start;
  // The hole and the route are removed before the first assertion on the result. A failing ASSERT
  // returns from the test, and would otherwise leave lookups broken for later tests in this
  // namespace.
  test::runCommand({"nft", "delete table inet dnshole"});
  test::runCommand({"ip", "route", "del", "default", "dev", "lo"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Timeout)) << r.error().message();
  // A timeout must not pass for a policy refusal, because the proxy answers the two with different
  // codes.
  EXPECT_FALSE(isNotAllowed(r.error()));
  // The lookup has 300 ms. The wide margin allows for a slow machine while still catching a lookup
  // that ignores its context.
  EXPECT_LT(took, 3s);
}

// Two separate checks are exercised: who may connect, judged by the client's source address, and
// where a member may go, judged by the destination. The first connection stays open throughout, to
// be used again after the listener closes.
TEST(ExitListener, ServesOnlyTheMeshAndOnlyAllowedDestinations) {
  if (!test::privateNetwork()) GTEST_SKIP() << test::kNoPrivateNetwork;
  TestServer internet(test::echoHandler, "198.51.100.20");
  auto head = std::make_shared<test::Recorded>();
  TestServer local(test::httpHandler(head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "127.0.0.1");
  auto ln = listenProxyExit("100.64.0.1", "100.64.0.0/10");
  ASSERT_TRUE(ln) << ln.error().message();
  EXPECT_EQ((*ln)->addr().text, "100.64.0.1:11080");

  RawClient member("100.64.0.1", 11080, "100.64.0.2");
  ASSERT_TRUE(member.ok());
  // Greeting, request and payload leave in one write, before any answer. The exit must keep the
  // early payload and pass it on once the dial succeeds.
  member.send(socksConnectV4(198, 51, 100, 20, internet.port()) + "via exit");
  // 2 bytes of greeting reply, 10 of request reply and 8 of echo. Reading exactly 20 bytes avoids
  // waiting for an end of stream that this open relay does not reach yet.
  EXPECT_EQ(member.recvN(2 + 10 + 8), kGreetingReply + socksReply(0x00) + "via exit");

  RawClient stranger("100.64.0.1", 11080, "198.51.100.21");
  ASSERT_TRUE(stranger.ok());
  stranger.send(socksConnectV4(198, 51, 100, 20, internet.port()));
  EXPECT_TRUE(stranger.closedWithoutData());

  RawClient blocked("100.64.0.1", 11080, "100.64.0.2");
  blocked.send(socksConnectV4(127, 0, 0, 1, local.port()));
  EXPECT_EQ(test::hex(blocked.recvAll()), test::hex(kGreetingReply + socksReply(0x02)));

  // curl as a member: a name with a loopback address is refused (code 2, HTTP 403); a plain
  // request to a blocked destination gets 502; a public destination works.
  std::string proxy = "100.64.0.1:11080";
  std::string localURL = "http://localhost:" + std::to_string(local.port()) + "/";
  // With this option curl leaves the name to the proxy, so it is the exit that resolves localhost
  // and finds the loopback address.
  auto r = test::runCurl({"--socks5-hostname", proxy, localURL});
  EXPECT_EQ(r.exitCode, 97) << r.err;
  EXPECT_NE(r.err.find("(2)"), std::string::npos) << r.err;
  // This option makes curl send CONNECT even for a plain http URL, so the refusal arrives as a
  // status for the tunnel. Without it, as in the next call, curl sends an ordinary GET.
  r = test::runCurl({"-x", "http://" + proxy, "--proxytunnel", localURL});
  EXPECT_NE(r.err.find("response 403"), std::string::npos) << r.err;
  r = test::runCurl({"-x", "http://" + proxy, "-o", "/dev/null", "-w", "%{http_code}", localURL});
  EXPECT_EQ(r.out, "502") << r.err;
  // None of the four blocked attempts, one raw and three by curl, got as far as a connection to
  // the local server.
  EXPECT_EQ(local.accepted(), 0);

  auto again = listenProxyExit("100.64.0.1", "100.64.0.0/10");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "listen tcp 100.64.0.1:11080: bind: address already in use");
  // The address lies inside the mesh range but belongs to no interface here, so the bind fails for
  // a different reason than the port conflict above.
  auto absent = listenProxyExit("100.64.9.9", "100.64.0.0/10");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "listen tcp 100.64.9.9:11080: bind: cannot assign requested address");

  (void)(*ln)->close();
  EXPECT_TRUE(test::eventually([] { return !RawClient("100.64.0.1", 11080, "100.64.0.2").ok(); }));
  // The relay accepted before the close runs on.
  member.send("still here");
  EXPECT_EQ(member.recvN(10), "still here");
}

TEST(ExitListener, RefusesLoopbackOnAnyHost) {
  // Without a namespace of our own: an exit on loopback, where every destination is blocked.
  auto ln = listenProxyExit("127.0.0.1", "127.0.0.0/8", 0);
  ASSERT_TRUE(ln) << ln.error().message();
  RawClient c("127.0.0.1", (*ln)->addr().port);
  c.send(socksConnectV4(127, 0, 0, 1, (*ln)->addr().port));
  EXPECT_EQ(test::hex(c.recvAll()), test::hex(kGreetingReply + socksReply(0x02)));
  (void)(*ln)->close();
}

// A scripted exit: answers the greeting and the request with fixed bytes and records what the
// client sent.
struct ScriptedExit {
  // Any other value ends the script: the handler sends it and closes without reading a request.
  std::string greetingReply = kGreetingReply;
  std::string reply;
  // Shared with the handler, which appends from the server's thread without a lock. Read it once
  // the server is gone.
  std::shared_ptr<std::string> got = std::make_shared<std::string>();
  // The replies are copied into the handler when this is called, so set both fields first; later
  // changes have no effect on it.
  TestServer::Handler handler() {
    return [got = got, greetingReply = greetingReply, reply = reply](int fd) {
      char buf[600];
      // Returns fewer than n bytes only when the connection ends or fails. It never asks for more
      // than is still missing, so bytes of the next step stay in the socket.
      auto readSome = [&](size_t n) {
        std::string s;
        while (s.size() < n) {
          ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
          if (r <= 0) break;
          s.append(buf, size_t(r));
        }
        *got += s;
        return s;
      };
      if (readSome(3).size() < 3) return;
      test::writeAll(fd, greetingReply);
      if (greetingReply != kGreetingReply) return;  // and close
      // Version, command, reserved byte and address type. The type in h[3] decides how much
      // follows: 4 or 16 address bytes plus 2 for the port, or a length byte first.
      std::string h = readSome(4);
      if (h.size() < 4) return;
      if (h[3] == 0x01) readSome(4 + 2);
      if (h[3] == 0x04) readSome(16 + 2);
      // For example.com the length byte is 0x0b, so 11 + 2 = 13 bytes remain. Going through
      // uint8_t keeps lengths above 127 from turning negative.
      if (h[3] == 0x03) readSome(size_t(uint8_t(readSome(1)[0])) + 2);
      test::writeAll(fd, reply);
    };
  }
};

TEST(Socks5Connect, AgainstAScriptedExit) {
  struct Case {
    const char* name;
    std::string dest, greetingReply, reply;
    std::string wantErr;      // "" for success
    // Left empty, it is not compared, except in the "bad port" cases, where it demands that
    // nothing was sent.
    std::string wantSent;     // bytes the exit received
    std::string wantStream;   // what follows the reply on success
  };
  // One more than the 255 that a single length byte can express.
  const std::string name256(256, 'n');
  const std::string bound1 = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
  const Case cases[] = {
      {"port 0", "h:0", kGreetingReply, bound1, "bad port", "", ""},
      {"port 65536", "h:65536", kGreetingReply, bound1, "bad port", "", ""},
      {"port text", "h:http", kGreetingReply, bound1, "bad port", "", ""},
      {"no port", "h", kGreetingReply, bound1, "address h: missing port in address", "", ""},
      {"name too long", name256 + ":80", kGreetingReply, bound1, "name too long", "\x05\x01\x00"s, ""},
      {"greeting refused", "h:80", "\x05\xff"s, "", "exit device refused the connection", "\x05\x01\x00"s, ""},
      {"greeting cut off", "h:80", "\x05"s, "", "exit device refused the connection", "\x05\x01\x00"s, ""},
      {"refused by ruleset", "example.com:443", kGreetingReply, socksReply(0x02), "destination not allowed",
       "\x05\x01\x00\x05\x01\x00\x03\x0b" "example.com\x01\xbb"s, ""},
      {"unreachable", "example.com:443", kGreetingReply, socksReply(0x05),
       "exit device could not reach example.com (code 5)", "", ""},
      {"bad address type", "h:80", kGreetingReply, "\x05\x00\x00\x07"s, "bad reply", "", ""},
      {"reply cut off", "h:80", kGreetingReply, "\x05\x00\x00\x01\x00\x00"s, "unexpected EOF", "", ""},
      {"mapped IPv4 goes as IPv4", "[::ffff:203.0.113.5]:80", kGreetingReply, bound1 + "STREAM", "",
       "\x05\x01\x00\x05\x01\x00\x01\xcb\x00\x71\x05\x00\x50"s, "STREAM"},
      {"IPv6", "[2001:db8::1]:80", kGreetingReply, bound1, "",
       "\x05\x01\x00\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50"s, ""},
      {"bound name is skipped", "h:80", kGreetingReply, "\x05\x00\x00\x03\x03" "abc\x00\x50" "STREAM"s, "", "",
       "STREAM"},
      {"bound IPv6 is skipped", "h:80", kGreetingReply, "\x05\x00\x00\x04"s + std::string(18, '\0') + "STREAM", "",
       "", "STREAM"},
  };
  for (const Case& c : cases) {
    ScriptedExit exitScript;
    exitScript.greetingReply = c.greetingReply;
    exitScript.reply = c.reply;
    {
      TestServer exitServer(exitScript.handler());
      auto conn = dialTCP(Context(), "tcp", exitServer.addr());
      ASSERT_TRUE(conn);
      Error err = socks5Connect(**conn, c.dest);
      EXPECT_EQ(err.message(), c.wantErr) << c.name;
      if (c.wantErr == "destination not allowed") {
        EXPECT_TRUE(isNotAllowed(err));
      }
      if (!err) {
        std::string stream(c.wantStream.size(), '\0');
        if (!stream.empty()) {
          // The reader starts on the bare connection, so had socks5Connect read past the end of
          // the reply, the start of STREAM would be lost and this would fail or wait.
          ASSERT_FALSE(BufReader(**conn).readFull(stream.data(), stream.size())) << c.name;
        }
        EXPECT_EQ(stream, c.wantStream) << c.name;
      }
      (void)(*conn)->close();
    }  // the exit's handler has finished
    if (!c.wantSent.empty() || c.wantErr == "bad port") {
      EXPECT_EQ(test::hex(*exitScript.got), test::hex(c.wantSent)) << c.name;
    }
  }
}

// The texts stay as they are; the kinds tell a silent exit from one that turned us down.
TEST(Socks5Connect, FailuresCarryTheirKind) {
  struct Case {
    const char* name;
    std::string greetingReply, reply;
    ErrKind want;
  };
  // A closed or declined greeting and reply code 5 count as refusals; code 6 counts as a timeout
  // although the exit did answer.
  const Case cases[] = {
      {"greeting declined", "\x05\xff"s, "", ErrKind::Refused},
      {"greeting cut off", "\x05"s, "", ErrKind::Refused},
      {"connection refused", kGreetingReply, socksReply(0x05), ErrKind::Refused},
      {"TTL expired", kGreetingReply, socksReply(0x06), ErrKind::Timeout},
  };
  for (const Case& c : cases) {
    ScriptedExit exitScript;
    exitScript.greetingReply = c.greetingReply;
    exitScript.reply = c.reply;
    TestServer exitServer(exitScript.handler());
    auto conn = dialTCP(Context(), "tcp", exitServer.addr());
    ASSERT_TRUE(conn);
    Error err = socks5Connect(**conn, "198.51.100.7:443");
    EXPECT_EQ(err.kind(), c.want) << c.name << ": " << err.message();
    (void)(*conn)->close();
  }
  // An exit that reads the greeting and never answers: the caller's deadline ends it.
  TestServer silent([](int fd) {
    char buf[64];
    // Reading until the client closes keeps the connection open, so that the client's own deadline
    // is what ends the wait and not an end of stream.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  auto conn = dialTCP(Context(), "tcp", silent.addr());
  ASSERT_TRUE(conn);
  (*conn)->setDeadline(Clock::now() + 200ms);
  Error err = socks5Connect(**conn, "198.51.100.7:443");
  // The text is the same as for a declined greeting, so a caller has to look at the kind to tell
  // them apart.
  EXPECT_EQ(err.message(), "exit device refused the connection");
  EXPECT_TRUE(err.is(ErrKind::Timeout)) << err.message();
  (void)(*conn)->close();
}

TEST(Socks5Connect, AgainstOurOwnServer) {
  TestServer echo(test::echoHandler);
  // Declared before the proxies, whose dial functions point into these logs, so that the proxies
  // are stopped first on the way out.
  DialLog ok, refusing, failing;
  RunningProxy good(ok.dial(test::toServer(echo.addr())));
  RunningProxy refuse(refusing.dial(test::refuseAll()));
  RunningProxy fail(failing.dial(test::unreachable()));

  auto c = dialTCP(Context(), "tcp", "127.0.0.1:" + std::to_string(good.port()));
  ASSERT_TRUE(c);
  ASSERT_FALSE(socks5Connect(**c, "dest.example:8080"));
  ASSERT_FALSE((*c)->write("ping", 4));
  char buf[4];
  ASSERT_FALSE(BufReader(**c).readFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The name reaches the server's dial unresolved, with its port.
  EXPECT_EQ(ok.asked(), std::vector<std::string>{"dest.example:8080"});

  c = dialTCP(Context(), "tcp", "127.0.0.1:" + std::to_string(refuse.port()));
  Error err = socks5Connect(**c, "10.0.0.1:80");
  // The policy error is wrapped on the server's side and crosses the wire as a bare reply code,
  // from which the client rebuilds an error that isNotAllowed recognises.
  EXPECT_TRUE(isNotAllowed(err));
  c = dialTCP(Context(), "tcp", "127.0.0.1:" + std::to_string(fail.port()));
  EXPECT_EQ(socks5Connect(**c, "198.51.100.7:443").message(), "exit device could not reach 198.51.100.7 (code 5)");
}

}  // namespace
}  // namespace tavrin
