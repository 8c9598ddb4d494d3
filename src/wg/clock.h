#pragma once
// Time as the protocol core sees it: injected, so tests can run a day in a millisecond.
#include <cstdint>

namespace tavrin::wg {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds; never negative.
  virtual int64_t now() = 0;
  // Nanoseconds since the Unix epoch (handshake timestamps, last-handshake times).
  virtual int64_t wallNow() = 0;
};

Clock& systemClock();

}  // namespace tavrin::wg
