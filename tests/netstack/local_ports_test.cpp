// The chooser of local ports for dials: every port it hands out is unused, the search wraps
// around the end of the range, shared ports stay in use until their last user lets go, and a
// full range says so.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "netstack/local_ports.h"

namespace tavrin::netstack {
namespace {

auto none = [](uint16_t) { return false; };

TEST(LocalPorts, HandsOutEveryPortOnceInOrderWrappingAround) {
  struct Case {
    uint16_t first, last, start;
    std::vector<uint16_t> order;
  };
  const Case cases[] = {
      {100, 103, 101, {102, 103, 100, 101}},
      {100, 103, 103, {100, 101, 102, 103}},
      {100, 103, 7, {100, 101, 102, 103}},  // a start outside the range: from its beginning
      {100, 100, 100, {100}},
      {65533, 65535, 65534, {65535, 65533, 65534}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last << " after " << c.start);
    LocalPorts ports(c.first, c.last, c.start);
    for (uint16_t want : c.order) EXPECT_EQ(ports.take(none), std::optional<uint16_t>(want));
    EXPECT_FALSE(ports.take(none)) << "a full range hands out nothing";
    // Freed ports come back in the order of the search, which goes on from the last one.
    for (uint16_t p : c.order) ports.release(p);
    EXPECT_EQ(ports.take(none), std::optional<uint16_t>(c.order[0]));
  }
}

TEST(LocalPorts, AFreedPortIsHandedOutOnlyWhenTheSearchComesRoundToIt) {
  LocalPorts ports(49152, 65535, 60000);
  std::set<uint16_t> seen;
  for (int i = 0; i < 16384; i++) {
    auto p = ports.take(none);
    ASSERT_TRUE(p);
    ASSERT_TRUE(seen.insert(*p).second) << "port " << *p << " handed out twice";
  }
  EXPECT_FALSE(ports.take(none));
  ports.release(49152);
  ports.release(65535);
  EXPECT_EQ(ports.take(none), std::optional<uint16_t>(65535));
  EXPECT_EQ(ports.take(none), std::optional<uint16_t>(49152));
  EXPECT_FALSE(ports.take(none));
}

TEST(LocalPorts, SkipsPortsTakenElsewhereAndSaysWhenNoneIsLeft) {
  LocalPorts ports(200, 203, 203);
  auto listener = [](uint16_t p) { return p == 200 || p == 202; };
  EXPECT_EQ(ports.take(listener), std::optional<uint16_t>(201));
  EXPECT_EQ(ports.take(listener), std::optional<uint16_t>(203));
  EXPECT_FALSE(ports.take(listener));
  EXPECT_FALSE(ports.inUse(200)) << "a port taken elsewhere is not ours to hold";
}

TEST(LocalPorts, ASharedPortStaysInUseUntilItsLastUserReleasesIt) {
  LocalPorts ports(300, 301, 301);
  ports.hold(300);  // accepted on a listener of the range
  ports.hold(300);
  ports.hold(5);    // outside the range: not ours, ignored
  EXPECT_FALSE(ports.inUse(5));
  EXPECT_EQ(ports.take(none), std::optional<uint16_t>(301));
  EXPECT_FALSE(ports.take(none));
  ports.release(300);
  EXPECT_TRUE(ports.inUse(300));
  EXPECT_FALSE(ports.take(none));
  ports.release(300);
  EXPECT_FALSE(ports.inUse(300));
  EXPECT_EQ(ports.take(none), std::optional<uint16_t>(300));
  ports.release(300);
  ports.release(300);  // once too often: stays free, takes nothing from anyone
  EXPECT_FALSE(ports.inUse(300));
}

}  // namespace
}  // namespace tavrin::netstack
