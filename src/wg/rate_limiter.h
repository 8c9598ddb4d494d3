#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "net/addr.h"
#include "wg/messages.h"

namespace tavrin::wg {

// Token bucket per source address, for handshakes that carry a valid cookie while we are
// under load. The table is capped: when full it forgets idle sources, or everything.
class RateLimiter {
 public:
  bool allow(const IPPort& from, int64_t now);

  // Whether allow() would say yes now, changing nothing.
  bool wouldAllow(const IPPort& from, int64_t now) const;

 private:
  struct Bucket {
    int64_t tokens;
    int64_t last;
  };
  static constexpr int64_t kCost = kSecond / 20;  // 20 handshakes per second per source
  static constexpr int64_t kBurst = 5;
  static constexpr size_t kMaxEntries = 4096;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace tavrin::wg
