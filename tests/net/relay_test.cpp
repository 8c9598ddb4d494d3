// The poller's wake-ups and the relay, on readiness events and on threads.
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
class BlockingOnly final : public Conn {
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

 private:
  ConnPtr c_;
};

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
  for (bool watchable : {true, false}) {
    for (bool clientEndsFirst : {true, false}) {
      SCOPED_TRACE(std::string(watchable ? "events" : "threads") + (clientEndsFirst ? ", client ends first" : ", upstream ends first"));
      Ends a = connected(), b = connected();
      a.far->setDeadline(Clock::now() + 60s);
      b.far->setDeadline(Clock::now() + 60s);
      std::shared_ptr<Conn> an, bn;
      if (watchable) {
        an = std::move(a.near);
        bn = std::move(b.near);
      } else {
        an = std::make_shared<BlockingOnly>(std::move(a.near));
        bn = std::make_shared<BlockingOnly>(std::move(b.near));
      }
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

}  // namespace
}  // namespace tavrin
