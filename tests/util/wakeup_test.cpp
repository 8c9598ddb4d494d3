// The wake-up descriptor: readable after signal() however often it came, quiet after drain().
#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include "util/wakeup.h"

namespace tavrin {
namespace {

bool readable(const Wakeup& w) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Wakeup, SignalsUntilDrainedAndNeverBlocksTheSignaller) {
  Wakeup w;
  ASSERT_FALSE(w.isOpen());
  ASSERT_FALSE(w.open());
  ASSERT_TRUE(w.isOpen());
  EXPECT_NE(::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(readable(w));
  w.signal();
  EXPECT_TRUE(readable(w));
  w.drain();
  EXPECT_FALSE(readable(w));
  // More signals than a pipe holds bytes: none blocks, one drain takes them all.
  for (int i = 0; i < 200000; i++) w.signal();
  EXPECT_TRUE(readable(w));
  w.drain();
  EXPECT_FALSE(readable(w));
  Wakeup moved = std::move(w);
  moved.signal();
  EXPECT_TRUE(readable(moved));
}

}  // namespace
}  // namespace tavrin
