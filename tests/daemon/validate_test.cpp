// The checks on controller data.
#include <gtest/gtest.h>

#include "daemon/validate.h"

using namespace tavrin;

TEST(Validate, MeshAddressesAndPrivateRanges) {
  auto p16 = *parsePrefix("10.9.0.0/16");
  EXPECT_TRUE(validMeshAddress("10.9.0.5", p16));
  for (const char* bad : {"10.10.0.5", "::ffff:10.9.0.5", "10.9.0", "10.9.0.05", "", "fd00::1"})
    EXPECT_FALSE(validMeshAddress(bad, p16)) << bad;

  struct R {
    const char* cidr;
    bool priv;
  } ranges[] = {{"10.1.0.0/16", true},    {"100.64.0.0/10", true}, {"172.16.0.0/12", true},
                {"172.16.0.0/11", false}, {"8.8.0.0/16", false},   {"192.168.7.0/24", true},
                {"10.0.0.0/7", false},    {"100.128.0.0/16", false}};
  for (const auto& r : ranges) EXPECT_EQ(privateRange(*parsePrefix(r.cidr)), r.priv) << r.cidr;
}

TEST(Validate, PeerFields) {
  auto p = *parsePrefix("10.9.0.0/16");
  const char* key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    const char* key;
    const char* ip;
    const char* ep;
    bool ok;
  } cases[] = {
      {key, "10.9.0.7", "", true},
      {key, "10.9.0.7", "192.0.2.1:51820", true},
      {key, "10.9.0.7", "[2001:db8::1]:51820", true},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "10.9.0.7", "", false},
      {"not base64", "10.9.0.7", "", false},
      {key, "10.8.0.7", "", false},
      {key, "fd00::7", "", false},
      {key, "10.9.0.7", "192.0.2.1:0", false},
      {key, "10.9.0.7", "0.0.0.0:1", false},
      {key, "10.9.0.7", "[::]:1", false},
      {key, "10.9.0.7", "239.1.1.1:1", false},
      {key, "10.9.0.7", "[ff02::1]:1", false},
      {key, "10.9.0.7", "host.example:51820", false},
      {key, "10.9.0.7", "192.0.2.1", false},
      {key, "10.9.0.7", "192.0.2.1:65536", false},
      // IPv4 goes without brackets and IPv6 in them; the tunnel reads endpoints no other way.
      {key, "10.9.0.7", "[198.51.100.9]:51820", false},
      {key, "10.9.0.7", "2001:db8::1:51820", false},
      {key, "10.9.0.7", "[2001:db8::1]", false},
      {key, "10.9.0.7", "[fe80::1%eth0]:51820", false},
      {key, "10.9.0.7", "[::ffff:198.51.100.9]:51820", true},
      {key, "10.9.0.7", " 192.0.2.1:51820", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPeerFields(c.key, c.ip, c.ep, p), c.ok) << c.key << " " << c.ip << " " << c.ep;
    // What validation keeps, the tunnel's own endpoint reader takes.
    if (c.ok && *c.ep) {
      // An empty endpoint is valid and means that none is known, so it is kept away from the
      // parser.
      EXPECT_TRUE(parseIPPort(c.ep).ok()) << c.ep;
    }
  }
}

TEST(Validate, CleanText) {
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and d is one.
  EXPECT_EQ(cleanText("a\nb\tc\x7f" "d\u0085e\u2028f\u2029g", 64), "abcdefg");
  // The limit counts characters, not bytes: three of these take six bytes in UTF-8.
  EXPECT_EQ(cleanText("ééééé", 3), "ééé");
  EXPECT_EQ(cleanText(std::string(100, 'x'), 64), std::string(64, 'x'));
}
