#pragma once
// Checks any connection type must pass: a read or write whose deadline had passed before the
// call fails with a timeout and moves no bytes, even when the socket could have served it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/conn.h"

namespace tavrin::test {

// near and far are the two ends of one fresh connection; both are left usable.
inline void expectLateCallsMoveNothing(Conn& near, Conn& far) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Clock::duration before;  // how long before the call the deadline passed
  } cases[] = {{"just passed", 0s}, {"long passed", 1h}};

  std::string farGot;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The write has room in every buffer along the way, yet must not send.
    near.setWriteDeadline(Clock::now() - tc.before);
    Error w = near.write("late", 4);
    EXPECT_TRUE(w) << "a write past its deadline succeeded";
    EXPECT_TRUE(w.is(ErrKind::Timeout)) << w.message();
    near.setWriteDeadline(kNoDeadline);

    // The read has bytes waiting (the first byte was taken without a deadline, so the rest of
    // the segment has arrived), yet must not take them.
    ASSERT_FALSE(far.write("data", 4));
    char c = 0;
    auto first = near.read(&c, 1);
    ASSERT_TRUE(first.ok() && *first == 1 && c == 'd');
    near.setReadDeadline(Clock::now() - tc.before);
    char buf[16];
    auto late = near.read(buf, sizeof buf);
    ASSERT_FALSE(late.ok()) << "a read past its deadline returned " << std::string(buf, *late);
    EXPECT_TRUE(late.error().is(ErrKind::Timeout)) << late.error().message();
    near.setReadDeadline(kNoDeadline);
    std::string rest;
    while (rest.size() < 3) {
      auto n = near.read(buf, sizeof buf);
      ASSERT_TRUE(n.ok() && *n > 0);
      rest.append(buf, *n);
    }
    EXPECT_EQ(rest, "ata");
  }

  // The peer receives only what was written after the deadlines were cleared.
  ASSERT_FALSE(near.write("ok", 2));
  ASSERT_FALSE(near.closeWrite());
  char buf[64];
  for (int i = 0; i < 100; ++i) {
    auto n = far.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    farGot.append(buf, *n);
  }
  EXPECT_EQ(farGot, "ok");
}

}  // namespace tavrin::test
