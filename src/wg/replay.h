#pragma once
// Sliding-window filter of received counters (RFC 6479 style bitmap ring).
#include <cstdint>

namespace tavrin::wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlocks = 32;
  static constexpr uint64_t kWindow = kBlocks * 64 - 64;  // counters this far behind still count

  void reset();
  // True when counter is below limit, within the window and not seen before; records it.
  bool accept(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  uint64_t ring_[kBlocks] = {};
};

}  // namespace tavrin::wg
