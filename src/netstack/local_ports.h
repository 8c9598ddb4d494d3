#pragma once
// The local ports of one interface's connections in the ephemeral range, so that a dial picks
// a free one without lwIP walking every connection of the stack for each candidate. A port is
// in use from the dial until lwIP frees the connection (after TIME-WAIT, too); connections
// accepted on a port of the range count as users of it as well. Guarded by the core lock.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrin::netstack {

class LocalPorts {
 public:
  // The ports first..last (inclusive); the search for a free one starts after start.
  LocalPorts(uint16_t first, uint16_t last, uint16_t start);

  bool covers(uint16_t port) const { return port >= first_ && port <= last_; }
  bool inUse(uint16_t port) const;

  // The next port after the last one handed out that is unused and for which taken(port) is
  // false (a port lwIP placed elsewhere, such as a listener's), wrapping around at the end of
  // the range; it then has one user. Nothing when every port of the range is in use.
  template <class Taken>
  std::optional<uint16_t> take(Taken taken) {
    uint32_t size = uint32_t(last_) - first_ + 1;
    for (uint32_t i = 0; i < size; i++) {
      cursor_ = cursor_ + 1 == size ? 0 : cursor_ + 1;
      auto port = uint16_t(first_ + cursor_);
      if (inUse(port) || taken(port)) continue;
      hold(port);
      return port;
    }
    return std::nullopt;
  }

  // One more user of a port of the range, one fewer.
  void hold(uint16_t port);
  void release(uint16_t port);

 private:
  uint16_t first_, last_;
  uint32_t cursor_;                                // offset of the last port handed out
  std::vector<uint64_t> used_;                     // a bit per port: at least one user
  std::unordered_map<uint16_t, uint32_t> shared_;  // users beyond the first, where there are
};

}  // namespace tavrin::netstack
