#include "wg/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tavrin::wg {
namespace {

TEST(ReplayFilter, Table) {
  constexpr uint64_t W = ReplayFilter::kWindow;
  struct Step {
    uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},     {0, false},    {1, true},      {1, false},       {5, true},
      {3, true},     {3, false},    {W + 5, true},  {5, false},    {6, true},
      {4, false},  // now more than the window behind
      {W * 3, true}, {W * 2 - 1, false}, {W * 2, true}, {W * 3 - 1, true}, {~0ull - 8192, false},
  };
  ReplayFilter f;
  for (auto& s : steps) EXPECT_EQ(f.accept(s.counter, ~0ull - 8192), s.accepted) << s.counter;
}

// Random reordering within the window: every counter is accepted exactly once.
TEST(ReplayFilter, MatchesSetModelUnderReordering) {
  std::mt19937 rng(3);
  ReplayFilter f;
  std::set<uint64_t> seen;
  uint64_t top = 0;
  for (int i = 0; i < 200000; i++) {
    uint64_t c = top + rng() % 100;
    if (rng() % 3 == 0 && top > 500) c = top - rng() % 500;
    bool want = !seen.count(c) && !(top > c && top - c > ReplayFilter::kWindow);
    // The model's "top" is the largest accepted counter.
    bool got = f.accept(c, ~0ull);
    ASSERT_EQ(got, want) << "counter " << c << " top " << top;
    if (got) {
      seen.insert(c);
      top = std::max(top, c);
    }
  }
}

}  // namespace
}  // namespace tavrin::wg
