// The poller's wake-ups and the relay, on readiness events and on threads.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/poller.h"
#include "net/relay.h"
#include "net/tcp.h"
#include "support/eventually.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Posts race the waiter's own clearing of its wake-up from several threads; every post must
// wake it, or the waiter sleeps with tokens pending until something else happens.
TEST(Poller, EveryPostWakesTheWaiter) {
  auto poller = Poller::create();
  ASSERT_TRUE(poller) << poller.error().message();
  Poller& p = **poller;
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  constexpr uint64_t kThreads = 4, kPosts = 200000, kRelease = ~uint64_t(0) - 1;
  ASSERT_FALSE(p.watchFd(release[0], kRelease));
  std::atomic<size_t> seenCount{0};
  std::thread waiter([&] {
    std::set<uint64_t> seen;
    std::vector<Readiness> out;
    for (;;) {
      out.clear();
      p.wait(out, -1);
      for (const Readiness& r : out) {
        if (r.token == kRelease) return;
        seen.insert(r.token);
      }
      seenCount = seen.size();
    }
  });
  std::vector<std::thread> posters;
  for (uint64_t t = 0; t < kThreads; t++) {
    posters.emplace_back([&, t] {
      for (uint64_t i = 1; i <= kPosts; i++) p.post(t * kPosts + i);
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(testing::eventually([&] { return seenCount == kThreads * kPosts; }, 10s))
      << seenCount << " of " << kThreads * kPosts << " posts seen: the waiter slept through the rest";
  ASSERT_EQ(::write(release[1], "x", 1), 1);  // wakes the waiter however its wake-up stands
  waiter.join();
  p.unwatchFd(release[0]);
  ::close(release[0]);
  ::close(release[1]);
}

// A connection that only blocks: relays over it fall back to threads.
class BlockingOnly : public Conn {
 public:
  explicit BlockingOnly(ConnPtr c) : c_(std::move(c)) {}
  Result<size_t> read(void* buf, size_t n) override { return c_->read(buf, n); }
  Error write(const void* buf, size_t n) override { return c_->write(buf, n); }
  Error close() override { return c_->close(); }
  bool supportsCloseWrite() const override { return true; }
  Error closeWrite() override { return c_->closeWrite(); }
  void setReadDeadline(Deadline d) override { c_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { c_->setWriteDeadline(d); }
  Addr localAddr() const override { return c_->localAddr(); }
  Addr remoteAddr() const override { return c_->remoteAddr(); }

 protected:
  ConnPtr c_;
};

// A watchable connection that hides its host socket: relays over it copy through buffers.
class WithoutHostSocket final : public BlockingOnly {
 public:
  using BlockingOnly::BlockingOnly;
  bool supportsWatch() const override { return true; }
  Result<size_t> readNow(void* buf, size_t n) override { return c_->readNow(buf, n); }
  Result<size_t> writeNow(const void* buf, size_t n) override { return c_->writeNow(buf, n); }
  Error watch(Poller& poller, uint64_t token) override { return c_->watch(poller, token); }
  void unwatch() override { c_->unwatch(); }
};

enum class Path { Splice, Buffers, Threads };

std::shared_ptr<Conn> onPath(ConnPtr c, Path path) {
  switch (path) {
    case Path::Splice:
      return std::shared_ptr<Conn>(std::move(c));
    case Path::Buffers:
      return std::make_shared<WithoutHostSocket>(std::move(c));
    case Path::Threads:
      return std::make_shared<BlockingOnly>(std::move(c));
  }
  return nullptr;
}

struct Ends {
  ListenerPtr ln;
  ConnPtr near, far;  // near goes to the relay, far stays with the test
};

Ends connected() {
  Ends e;
  e.ln = *listenTCP("tcp", "127.0.0.1:0");
  auto far = dialTCP(Context(), "tcp", e.ln->addr().text);
  EXPECT_TRUE(far) << far.error().message();
  e.far = std::move(*far);
  auto near = e.ln->accept();
  EXPECT_TRUE(near) << near.error().message();
  e.near = std::move(*near);
  return e;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + size_t(seed)) & 0xff);
  return s;
}

std::string readAll(Conn& c) {
  std::string got;
  char buf[16384];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

// Both directions carry a few megabytes at once, the early bytes go first, each side's end of
// stream reaches the other while the opposite direction still runs, and both connections are
// closed once both directions are over.
TEST(Relay, MovesBothWaysAndHalfClosesInEitherOrder) {
  constexpr size_t kBytes = 3 << 20;
  for (Path path : {Path::Splice, Path::Buffers, Path::Threads}) {
    for (bool clientEndsFirst : {true, false}) {
      const char* pathName[] = {"host sockets spliced", "events with buffers", "threads"};
      SCOPED_TRACE(std::string(pathName[int(path)]) + (clientEndsFirst ? ", client ends first" : ", upstream ends first"));
      Ends a = connected(), b = connected();
      a.far->setDeadline(Clock::now() + 60s);
      b.far->setDeadline(Clock::now() + 60s);
      std::shared_ptr<Conn> an = onPath(std::move(a.near), path), bn = onPath(std::move(b.near), path);
      std::thread relaying([&] { relay(an, "early:", bn, 5min); });
      const std::string toB = pattern(kBytes, 1), toA = pattern(kBytes, 2);
      std::string gotAtB, gotAtA;
      std::thread readB([&] { gotAtB = readAll(*b.far); });
      std::thread readA([&] { gotAtA = readAll(*a.far); });
      auto sendAndEnd = [](Conn& c, const std::string& s) {
        EXPECT_FALSE(c.write(s.data(), s.size()));
        EXPECT_FALSE(c.closeWrite());
      };
      if (clientEndsFirst) {
        sendAndEnd(*a.far, toB);
        readB.join();  // the end of stream arrived while the other direction is still open
        sendAndEnd(*b.far, toA);
        readA.join();
      } else {
        sendAndEnd(*b.far, toA);
        readA.join();
        sendAndEnd(*a.far, toB);
        readB.join();
      }
      relaying.join();
      EXPECT_TRUE(gotAtB == "early:" + toB) << gotAtB.size() << " bytes at the upstream";
      EXPECT_TRUE(gotAtA == toA) << gotAtA.size() << " bytes at the client";
      // The relay lets go of both connections, closed.
      EXPECT_TRUE(testing::eventually([&] { return an.use_count() == 1 && bn.use_count() == 1; }, 10s));
      EXPECT_TRUE(an->close()) << "the client connection was left open";
      EXPECT_TRUE(bn->close()) << "the upstream connection was left open";
    }
  }
  EXPECT_TRUE(testing::eventually([] { return relaysOnEvents() == 0; }, 10s));
}

// More relays move bytes at once than the relay threads hold pipes for, so some splice and the
// rest copy; and one destination resets its connection while bytes still flow to it. Every byte
// of the others arrives, the reset ends only its own relay, and the process lives on: a splice
// into a reset socket raises SIGPIPE, which this test process does not ignore.
TEST(Relay, ManyBusyRelaysAndAResetDestination) {
  constexpr int kRelays = 80;
  constexpr size_t kBytes = 1 << 20;
  std::vector<Ends> as(kRelays), bs(kRelays);
  for (int i = 0; i < kRelays; i++) {
    as[i] = connected();
    bs[i] = connected();
    as[i].far->setDeadline(Clock::now() + 60s);
    bs[i].far->setDeadline(Clock::now() + 60s);
    relay(std::move(as[i].near), "", std::move(bs[i].near), 5min);
  }
  // The reset one: its destination takes a little, then aborts with unread bytes queued.
  std::thread resetSender([&] {
    const std::string chunk = pattern(256 << 10, 9);
    for (int i = 0; i < 64; i++) {
      if (as[0].far->write(chunk.data(), chunk.size())) return;  // the relay has gone: expected
    }
  });
  char some[4096];
  ASSERT_TRUE(bs[0].far->read(some, sizeof some));
  int fd = bs[0].far->hostSocket();
  ASSERT_GE(fd, 0);
  linger abort{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  (void)bs[0].far->close();
  bs[0].far.reset();  // closes the socket: a reset, as unread bytes were queued

  std::vector<std::thread> senders, readers;
  std::vector<std::string> got(kRelays);
  for (int i = 1; i < kRelays; i++) {
    senders.emplace_back([&, i] {
      const std::string s = pattern(kBytes, i);
      EXPECT_FALSE(as[i].far->write(s.data(), s.size()));
      EXPECT_FALSE(as[i].far->closeWrite());
    });
    readers.emplace_back([&, i] { got[i] = readAll(*bs[i].far); });
  }
  for (auto& t : senders) t.join();
  for (auto& t : readers) t.join();
  for (int i = 1; i < kRelays; i++) EXPECT_TRUE(got[i] == pattern(kBytes, i)) << "relay " << i << ": " << got[i].size() << " bytes";
  // The reset relay ends: its client sees the end of stream, or a failure, once it reads.
  as[0].far->setDeadline(Clock::now() + 30s);
  auto n = as[0].far->read(some, sizeof some);
  EXPECT_TRUE(!n || *n == 0) << "the client of the reset relay was left open";
  (void)as[0].far->close();
  resetSender.join();
  for (int i = 1; i < kRelays; i++) (void)bs[i].far->closeWrite();
  EXPECT_TRUE(testing::eventually([] { return relaysOnEvents() == 0; }, 20s)) << relaysOnEvents() << " relays still run";
}

}  // namespace
}  // namespace tavrin
