/*
 * Keeps a balance in nanoseconds for each source IP, whatever its port: elapsed time refills it
 * and an allowed handshake costs 50 ms, so five pass at once, then one every 50 ms.
 */
#include "wg/rate_limiter.h"

#include <algorithm>

namespace tavrin::wg {

bool RateLimiter::allow(const IPPort& from, int64_t now) {
  std::string key(reinterpret_cast<const char*>(from.ip.bytes()), from.ip.is4() ? 4 : 16);
  if (buckets_.size() >= kMaxEntries) {
    // An empty bucket is full again after 250 ms, so forgetting a source idle for over a second
    // changes nothing.
    std::erase_if(buckets_, [&](auto& kv) { return now - kv.second.last > kSecond; });
    if (buckets_.size() >= kMaxEntries) buckets_.clear();
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kBurst * kCost, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(kBurst * kCost, b.tokens + (now - b.last));
    b.last = now;
  }
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

bool RateLimiter::wouldAllow(const IPPort& from, int64_t now) const {
  std::string key(reinterpret_cast<const char*>(from.ip.bytes()), from.ip.is4() ? 4 : 16);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return true;
  return std::min(kBurst * kCost, it->second.tokens + (now - it->second.last)) >= kCost;
}

}  // namespace tavrin::wg
