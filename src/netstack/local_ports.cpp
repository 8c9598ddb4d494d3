#include "netstack/local_ports.h"

namespace tavrin::netstack {
namespace {

constexpr size_t kKeptBuckets = 64;

}  // namespace

LocalPorts::LocalPorts(uint16_t first, uint16_t last, uint16_t start)
    : first_(first), last_(last), used_((uint32_t(last) - first + 1 + 63) / 64) {
  // A start outside the range: the search begins at its first port.
  cursor_ = covers(start) ? uint32_t(start - first) : uint32_t(last) - first;
}

bool LocalPorts::inUse(uint16_t port) const {
  if (!covers(port)) return false;
  uint32_t i = port - first_;
  return (used_[i / 64] >> (i % 64)) & 1;
}

void LocalPorts::hold(uint16_t port) {
  if (!covers(port)) return;
  uint32_t i = port - first_;
  if (inUse(port)) {
    shared_[port]++;
  } else {
    used_[i / 64] |= uint64_t(1) << (i % 64);
  }
}

void LocalPorts::release(uint16_t port) {
  if (!inUse(port)) return;
  if (auto it = shared_.find(port); it != shared_.end()) {
    if (--it->second == 0) {
      shared_.erase(it);
      // After a wave of connections on shared ports, the table's buckets go with the last.
      if (shared_.empty() && shared_.bucket_count() > kKeptBuckets) decltype(shared_)().swap(shared_);
    }
    return;
  }
  uint32_t i = port - first_;
  used_[i / 64] &= ~(uint64_t(1) << (i % 64));
}

}  // namespace tavrin::netstack
