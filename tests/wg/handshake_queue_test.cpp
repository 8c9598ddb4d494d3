// The queue between the receive loops and the handshake worker: bounded, counting what it
// drops, and telling the worker when the device is under load.
#include "wg/handshake_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "support.h"
#include "support/proc_counts.h"
#include "support/sanitizer.h"

namespace tavrin::wg {
namespace {

using namespace testing;

std::vector<IncomingHandshake> burst(size_t n, const std::vector<uint8_t>& msg, const IPPort& from) {
  return std::vector<IncomingHandshake>(n, IncomingHandshake{msg, from});
}

TEST(HandshakeQueue, KeepsOrderAndDropsWhatDoesNotFit) {
  FakeClock clock;
  HandshakeQueue q(clock, 16);
  IPPort from = ep("192.0.2.7:1234");
  std::vector<IncomingHandshake> in;
  std::vector<std::vector<uint8_t>> bodies;
  for (uint8_t i = 0; i < 20; i++) bodies.emplace_back(sizeof(MsgResponse), i);
  for (auto& b : bodies) in.push_back({b, from});
  q.push(in);
  EXPECT_EQ(q.size(), 16u);
  EXPECT_EQ(q.dropped(), 4u);

  std::vector<QueuedHandshake> out(10);
  bool busy = false;
  ASSERT_EQ(q.pop(out, busy), 10u);
  ASSERT_EQ(q.pop(out, busy), 6u);
  EXPECT_EQ(out[5].bytes().size(), sizeof(MsgResponse));
  EXPECT_EQ(out[5].bytes()[0], 15);
  EXPECT_EQ(out[5].from, from);

  // Longer than any handshake message: not taken.
  std::vector<uint8_t> huge(sizeof(MsgInitiation) + 1);
  q.push(burst(1, huge, from));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.dropped(), 5u);
}

// Under load: more than an eighth of the capacity waiting, and for a second after.
TEST(HandshakeQueue, UnderLoadBeyondAnEighthAndForASecondAfter) {
  FakeClock clock;
  HandshakeQueue q(clock, 64);
  IPPort from = ep("192.0.2.7:1234");
  std::vector<uint8_t> msg(sizeof(MsgInitiation), 1);
  std::vector<QueuedHandshake> out(64);
  struct Step {
    size_t queued;
    int64_t advance;
    bool busy;
  };
  for (Step s : {Step{8, 0, false}, Step{9, 0, true}, Step{1, kSecond - 1, true},
                 Step{1, 1, false}, Step{9, 0, true}}) {
    clock.advance(s.advance);
    q.push(burst(s.queued, msg, from));
    bool busy = !s.busy;
    EXPECT_EQ(q.pop(out, busy), s.queued);
    EXPECT_EQ(busy, s.busy) << s.queued << " queued, " << s.advance << " ns later";
  }
}

// A device that handshakes now and then keeps a page or so of its queue resident, and the pages
// a flood touched go back once the worker has drained it.
TEST(HandshakeQueue, KeepsLittleResidentAndGivesAFloodBack) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "under the address sanitizer, its shadow memory is what this would count";
#endif
  FakeClock clock;
  std::vector<uint8_t> msg(sizeof(MsgInitiation), 1);
  auto one = burst(1, msg, ep("192.0.2.7:1234"));
  auto flood = burst(HandshakeQueue::kDefaultCapacity, msg, ep("192.0.2.7:1234"));
  std::vector<QueuedHandshake> out(64);
  bool busy = false;
  long before = ::tavrin::testing::anonymousKiB();
  HandshakeQueue q(clock);  // some 700 KiB of slots
  for (int i = 0; i < 100; i++) {
    q.push(one);
    ASSERT_EQ(q.pop(out, busy), 1u);
  }
  EXPECT_LT(::tavrin::testing::anonymousKiB() - before, 64);
  q.push(flood);
  EXPECT_GT(::tavrin::testing::anonymousKiB() - before, 512) << "the flood touched too little to tell";
  while (q.size() > 0) q.pop(out, busy);
  EXPECT_LT(::tavrin::testing::anonymousKiB() - before, 64);
}

TEST(HandshakeQueue, CloseWakesTheWorkerAndRefusesMore) {
  FakeClock clock;
  HandshakeQueue q(clock);
  std::vector<QueuedHandshake> out(4);
  size_t got = 1;
  std::thread worker([&] {
    bool busy;
    got = q.pop(out, busy);
  });
  q.close();
  worker.join();
  EXPECT_EQ(got, 0u);
  std::vector<uint8_t> msg(sizeof(MsgCookieReply));
  q.push(burst(3, msg, ep("192.0.2.7:1")));
  EXPECT_EQ(q.dropped(), 3u);
}

}  // namespace
}  // namespace tavrin::wg
