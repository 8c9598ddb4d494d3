#pragma once
// The one way tests wait for something to happen: ask again every few milliseconds until it
// holds or the limit passes. Bounded, so a fault shows up as a failed expectation rather than
// a hung test; the limit is a ceiling, never a measurement.
#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::testing {

// Whether condition became true within limit; it is asked once more when the limit has passed,
// so a slow machine never loses a result that arrived during the last pause.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tavrin::testing
