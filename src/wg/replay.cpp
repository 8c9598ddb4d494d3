/*
 * Remembers recent counters as one bit each in a ring of 64-bit words.
 */
#include "wg/replay.h"

#include <algorithm>
#include <cstring>

namespace tavrin::wg {

void ReplayFilter::reset() {
  last_ = 0;
  memset(ring_, 0, sizeof ring_);
}

bool ReplayFilter::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    // Words being entered still hold bits from an earlier lap. Going from counter 60 to 130 clears
    // words 1 and 2; a long jump clears each word once.
    uint64_t advance = std::min(block - current, kBlocks);
    for (uint64_t i = 1; i <= advance; i++) ring_[(current + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t bit = 1ull << (counter & 63);
  uint64_t& word = ring_[block % kBlocks];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace tavrin::wg
