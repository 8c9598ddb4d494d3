// The one list of the destinations an exit refuses.
#include <gtest/gtest.h>

#include "net/blocked_dest.h"

namespace tavrin {
namespace {

TEST(BlockedDest, TheWholeList) {
  for (const char* ip : {"127.0.0.1", "127.255.255.254", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.10",
                         "169.254.1.1", "224.0.0.1", "239.255.255.250", "0.0.0.0", "100.64.0.1", "100.127.255.255",
                         "::1", "fd00::1", "fc00::1", "fe80::1", "febf::1", "ff02::1", "::", "::ffff:192.168.0.10",
                         "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(blockedDest(*parseIP(ip))) << ip;
  }
  for (const char* ip : {"100.128.0.1", "100.63.255.255", "198.51.100.20", "8.8.8.8", "172.32.0.1", "172.15.255.255",
                         "192.169.0.1", "0.0.0.1", "240.0.0.1", "2001:db8::1", "fec0::1", "::2", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(blockedDest(*parseIP(ip))) << ip;
  }
}

}  // namespace
}  // namespace tavrin
