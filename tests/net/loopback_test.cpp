// The tests that keep an address on this machine.
#include <gtest/gtest.h>

#include "net/loopback.h"

using namespace tavrin;

// Passes literal strings to loopbackHost, which takes a bare host, and loopbackAddr, which takes
// host and port, and prints the string that fails.
TEST(Loopback, HostsAndAddresses) {
  for (const char* h : {"localhost", "127.0.0.1", "127.2.3.4", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(loopbackHost(h)) << h;
  for (const char* h : {"", "LOCALHOST", "0.0.0.0", "192.168.1.5", "example", "[::1]", "::1%lo", "127.1",
                        "::ffff:10.0.0.1", "::", "localhost.", "127.0.0.01"})
    EXPECT_FALSE(loopbackHost(h)) << h;
  for (const char* a : {"localhost:9000", "127.0.0.2:8744", "[::1]:8744", "127.0.0.1:"})
    EXPECT_TRUE(loopbackAddr(a)) << a;
  for (const char* a : {"0.0.0.0:8744", "192.168.1.5:8744", "example:8744", "8744", "127.0.0.1", "::1:8744",
                        "[::1]", "[::1]8744", ""})
    EXPECT_FALSE(loopbackAddr(a)) << a;
}
