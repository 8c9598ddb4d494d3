#pragma once
#include <cstdint>
#include <cstring>

#include "wg/allowed_ips.h"

namespace tavrin::wg {

// Routing answers for one pass over a batch, under the core's lock (the table cannot change
// meanwhile). The packets of a batch mostly share their address, and the trie walk costs a
// step per bit: the last answer serves the next packet with the same address.
template <class T>
class RouteMemo {
 public:
  explicit RouteMemo(const AllowedIps<T>& table) : table_(table) {}
  // family 4 reads 4 bytes of addr, family 6 reads 16.
  T* lookup(uint8_t family, const uint8_t* addr) {
    size_t n = family == 4 ? 4 : 16;
    if (family != family_ || memcmp(addr, addr_, n) != 0) {
      family_ = family;
      memcpy(addr_, addr, n);
      peer_ = table_.lookup(family, addr);
    }
    return peer_;
  }

 private:
  const AllowedIps<T>& table_;
  uint8_t family_ = 0;
  uint8_t addr_[16] = {};
  T* peer_ = nullptr;
};

}  // namespace tavrin::wg
