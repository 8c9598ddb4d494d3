// The one list of the destinations an exit refuses.
#include "net/blocked_dest.h"

#include <string_view>

namespace tavrin {

const std::vector<Prefix>& blockedRanges() {
  static const std::vector<Prefix> ranges = [] {
    constexpr std::string_view texts[] = {
        "127.0.0.0/8",                                    // loopback
        "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",  // private
        "169.254.0.0/16",                                 // link-local
        "224.0.0.0/4",                                    // multicast
        "0.0.0.0/32",                                     // unspecified
        "100.64.0.0/10",                                  // shared address space
        "::1/128",                                        // loopback
        "fc00::/7",                                       // unique local (private)
        "fe80::/10",                                      // link-local
        "ff00::/8",                                       // multicast
        "::/128",                                         // unspecified
    };
    std::vector<Prefix> out;
    for (std::string_view t : texts) out.push_back(parsePrefix(t)->masked());
    return out;
  }();
  return ranges;
}

bool blockedDest(const IP& addr) {
  const IP ip = addr.unmap();
  for (const Prefix& p : blockedRanges())
    if (p.contains(ip)) return true;
  return false;
}

}  // namespace tavrin
