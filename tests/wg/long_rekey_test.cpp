// Minutes of real time: sessions with wireguard-go are renewed after two minutes while
// traffic keeps flowing. Label "long"; run with ctest -L long.
#include "interop.h"

namespace tavrin::wg {
namespace {

using namespace testing;

TEST_F(Interop, RekeysAfterTwoMinutesWithoutLosingTraffic) {
  startEcho(link->b);
  ASSERT_TRUE(echoes(link->a, "10.77.0.2"));
  long first = std::stol(field(*dev->get(), "last_handshake_time_sec"));
  int failures = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 150s) {
    if (!echoes(link->a, "10.77.0.2", 5)) failures++;
    std::this_thread::sleep_for(1s);
  }
  long last = std::stol(field(*dev->get(), "last_handshake_time_sec"));
  EXPECT_GE(last - first, 120);
  EXPECT_LE(last - first, 130);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace tavrin::wg
