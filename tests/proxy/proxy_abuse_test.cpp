// Untrusted clients: stalls, floods and lies must end only their own connection, within the
// handshake deadline, and leave no thread or descriptor behind. Many relays at once must all
// deliver the right bytes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/relay.h"
#include "net/tcp.h"
#include "support/net_helpers.h"
#include "util/descriptors.h"
#include "proxy_fixture.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace test;

TEST(ProxyAbuse, StalledHandshakesAreCutOffAtTwentySeconds) {
  int threads0 = test::threadCount(), fds0 = test::fdCount();
  {
    std::atomic<long> dialBudgetMs{0};
    // A destination that never answers: the dial waits until its context gives up.
    dialFunc hanging = [&](const Context& ctx, std::string_view, std::string_view) -> Result<ConnPtr> {
      dialBudgetMs = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline() - Clock::now()).count();
      test::eventually([&] { return bool(ctx.err()); }, 60s);
      return Error("dial tcp: i/o timeout", ErrKind::Timeout);
    };
    RunningProxy proxy(hanging);
    struct Stall {
      const char* name;
      std::string send;
      bool dribble;  // keeps sending one harmless header byte every 500 ms
      std::string want;
    };
    const Stall stalls[] = {
        {"silent", "", false, ""},
        {"method count larger than the methods sent", "\x05\x05\x00\x01"s, false, ""},
        {"request cut short", "\x05\x01\x00\x05\x01\x00\x03\x20" "abc"s, false, "\x05\x00"s},
        {"HTTP head never ends", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", false, ""},
        {"HTTP head dribbled", "GET http://h/ HTTP/1.1\r\nX-Slow: ", true, ""},
    };
    auto start = Clock::now();
    std::vector<std::thread> clients;
    std::vector<std::string> results(std::size(stalls));
    std::vector<Clock::duration> ended(std::size(stalls));
    for (size_t i = 0; i < std::size(stalls); ++i) {
      clients.emplace_back([&, i] {
        RawClient c("127.0.0.1", proxy.port());
        c.send(stalls[i].send);
        std::string got;
        for (int k = 0; k < 60; ++k) {
          bool timedOut = false;
          got += c.recvAll(stalls[i].dribble ? 500ms : 30s, &timedOut);
          if (!timedOut) break;
          if (!c.send("a")) break;
        }
        results[i] = got;
        ended[i] = Clock::now() - start;
      });
    }
    // And one that completes its request: the dial takes the 15 s it is given, then code 5.
    RawClient dialing("127.0.0.1", proxy.port());
    dialing.send("\x05\x01\x00\x05\x01\x00\x01\xc6\x33\x64\x14\x00\x50"s);
    EXPECT_EQ(test::hex(dialing.recvN(12, 30s)), test::hex("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s));
    auto dialEnded = Clock::now() - start;
    for (auto& t : clients) t.join();

    EXPECT_GT(dialBudgetMs, 14000);
    EXPECT_LE(dialBudgetMs, 15000);
    EXPECT_GT(dialEnded, 14s);
    EXPECT_LT(dialEnded, 18s);
    for (size_t i = 0; i < std::size(stalls); ++i) {
      EXPECT_EQ(test::hex(results[i]), test::hex(stalls[i].want)) << stalls[i].name;
      EXPECT_GT(ended[i], 19s) << stalls[i].name;
      EXPECT_LT(ended[i], 23s) << stalls[i].name;
    }
  }
  EXPECT_TRUE(test::eventually([&] { return test::threadCount() <= threads0; }))
      << test::threadCount() << " threads, " << threads0 << " before";
  EXPECT_TRUE(test::eventually([&] { return test::fdCount() <= fds0; })) << test::fdCount() << " vs " << fds0;
}

TEST(ProxyAbuse, FloodsAreTurnedAwayEarly) {
  DialLog log;
  RunningProxy proxy(log.dial(test::unreachable()));
  std::string manyFields = "GET http://h/ HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  struct Flood {
    const char* name;
    std::string prefix;  // sent once
    std::string repeat;  // then sent again and again until the proxy closes
  };
  const Flood floods[] = {
      {"endless request line", "GET /", "aaaaaaaaaaaaaaaa"},
      {"endless header value", "GET http://h/ HTTP/1.1\r\nX: ", "vvvvvvvvvvvvvvvv"},
      {"endless headers", "GET http://h/ HTTP/1.1\r\n", "X-Many: fields\r\n"},
      {"too many fields at once", manyFields, ""},
      {"binary after an HTTP-looking start", "GET", std::string("\x00\x01\x02\x03", 4)},
      {"SOCKS greeting then garbage", "\x05\x01\x00"s, "\x01\x02\x03\x04"s},
  };
  for (const Flood& f : floods) {
    RawClient c("127.0.0.1", proxy.port());
    ASSERT_TRUE(c.ok());
    c.send(f.prefix);
    // Bounded: at most 64 MiB or 10 s of sending.
    auto deadline = Clock::now() + 10s;
    std::string chunk;
    for (int i = 0; i < 4096 && !f.repeat.empty(); ++i) chunk += f.repeat;
    size_t sent = 0;
    while (!chunk.empty() && sent < (64u << 20) && Clock::now() < deadline) {
      if (!c.send(chunk)) break;
      sent += chunk.size();
    }
    std::string got = c.recvAll(10s);
    EXPECT_TRUE(got.empty() || got == "\x05\x00"s) << f.name << ": " << test::hex(got.substr(0, 64));
    // Socket buffers on loopback take up to about 10 MiB before the sender notices the close.
    EXPECT_LT(sent, 24u << 20) << f.name << ": the proxy kept reading";
  }
  EXPECT_TRUE(log.asked().empty());
}

TEST(ProxyAbuse, HundredsOfConcurrentRelaysLeaveNothingBehind) {
  constexpr int kRelays = 300;
  constexpr size_t kBytes = 64 * 1024;
  startRelayThreads();  // the process's own, counted before
  int threads0 = test::threadCount(), fds0 = test::fdCount();
  {
    TestServer echo(test::echoHandler);
    DialLog log;
    RunningProxy proxy(log.dial(test::toServer(echo.addr())));
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kRelays; ++i) {
      clients.emplace_back([&, i] {
        RawClient c("127.0.0.1", proxy.port());
        std::string payload(kBytes, '\0');
        for (size_t k = 0; k < kBytes; ++k) payload[k] = char((k * 131 + size_t(i) * 7) & 0xff);
        std::string handshake, expectedReply;
        if (i % 2 == 0) {
          handshake = "\x05\x01\x00\x05\x01\x00\x03\x04" "echo\x00\x07"s;
          expectedReply = "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
        } else {
          handshake = "CONNECT echo:7 HTTP/1.1\r\n\r\n";
          expectedReply = "HTTP/1.1 200 Connection Established\r\n\r\n";
        }
        std::thread writer([&] {
          c.send(handshake + payload);
          c.shutdownWrite();
        });
        std::string got = c.recvAll(60s);
        writer.join();
        if (got == expectedReply + payload) ++good;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good, kRelays);
    EXPECT_EQ(int(log.asked().size()), kRelays);
  }
  EXPECT_TRUE(test::eventually([&] { return test::threadCount() <= threads0; }, 10s))
      << test::threadCount() << " threads, " << threads0 << " before";
  EXPECT_TRUE(test::eventually([&] { return test::fdCount() <= fds0; }, 10s)) << test::fdCount() << " vs " << fds0;
}

// One SOCKS5 relay through the proxy to the echo server: true when the bytes come back.
bool echoesThrough(uint16_t proxyPort) {
  RawClient c("127.0.0.1", proxyPort);
  if (!c.ok()) return false;
  const std::string payload = "ping through the proxy";
  c.send("\x05\x01\x00\x05\x01\x00\x03\x04" "echo\x00\x07"s + payload);
  c.shutdownWrite();
  return c.recvAll(20s) == "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s + payload;
}

// Clients that send a greeting and nothing more are held to a bounded number per listener (the
// oldest is cut off for a newcomer), so a crowd of them neither takes a thread each nor locks out
// the clients that do finish their handshake; when the crowd leaves, nothing stays behind.
TEST(ProxyAbuse, AGreetingOnlyCrowdLocksNobodyOut) {
  raiseDescriptorLimit();
  constexpr int kCrowd = 2000;
  startRelayThreads();  // the process's own, counted before
  const int threads0 = test::threadCount(), fds0 = test::fdCount();
  {
    TestServer echo(test::echoHandler);
    DialLog log;
    RunningProxy proxy(log.dial(test::toServer(echo.addr())));
    ASSERT_TRUE(proxy.ok());
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
      crowd.push_back(std::make_unique<RawClient>("127.0.0.1", proxy.port()));
      if (crowd.back()->ok()) crowd.back()->send("\x05\x01\x00"s);
    }
    int good = 0;
    for (int i = 0; i < 100; ++i) good += echoesThrough(proxy.port());
    EXPECT_GE(good, 99);
    // A thread per handshake at most, and the crowd's are a bounded number of them.
    EXPECT_LT(test::threadCount(), threads0 + int(kMaxProxyHandshakes) + 32) << "a thread per waiting client";
    crowd.clear();
    EXPECT_TRUE(echoesThrough(proxy.port()));
  }
  EXPECT_TRUE(test::eventually([&] { return test::threadCount() <= threads0; }, 10s))
      << test::threadCount() << " threads, " << threads0 << " before";
  EXPECT_TRUE(test::eventually([&] { return test::fdCount() <= fds0; }, 10s)) << test::fdCount() << " vs " << fds0;
}

// Proxy clients stop being admitted while fewer than the reserve of descriptors is left, so the
// process can still open what its own work needs (a state save, an API connection).
TEST(ProxyAbuse, ClientsLeaveTheDescriptorReserveAlone) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int fds0 = test::fdCount();
  rlimit low = saved;
  low.rlim_cur = rlim_t(fds0 + 1000);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    TestServer echo(test::echoHandler);
    DialLog log;
    RunningProxy proxy(log.dial(test::toServer(echo.addr())), nullptr, "127.0.0.1:0",
                       ProxyLimits{.maxHandshakes = 2000, .descriptorReserve = 700});
    ASSERT_TRUE(proxy.ok());
    // 500 clients and what the proxy accepts of them would take all 1,000 descriptors.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 500; ++i) {
      crowd.push_back(std::make_unique<RawClient>("127.0.0.1", proxy.port()));
      if (crowd.back()->ok()) crowd.back()->send("\x05\x01\x00"s);
    }
    // The proxy has answered or closed every one of them.
    for (auto& c : crowd) (void)c->recvN(2, 2s);
    EXPECT_LE(tcpConnectionsOpen() + 700, size_t(fds0) + 1000);
    std::vector<int> spare;
    for (int i = 0; i < 100; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      spare.push_back(fd);
    }
    EXPECT_EQ(spare.size(), 100u) << "the proxy's clients took the descriptors of the process's own work";
    for (int fd : spare) ::close(fd);
    crowd.clear();
    EXPECT_TRUE(test::eventually([&] { return echoesThrough(proxy.port()); }, 10s));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tavrin
