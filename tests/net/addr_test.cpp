// Address, prefix and host:port parsing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/addr.h"

namespace tavrin {
namespace {

TEST(ParseIP, AcceptsAndFormats) {
  struct Case {
    const char* in;
    size_t size;
    const char* str;
  };
  const Case cases[] = {
      {"0.0.0.0", 4, "0.0.0.0"},
      {"192.168.0.10", 4, "192.168.0.10"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"::", 16, "::"},
      {"::1", 16, "::1"},
      {"1::", 16, "1::"},
      {"fe80::1", 16, "fe80::1"},
      {"2001:DB8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:2:3:4:5:6:7::", 16, "1:2:3:4:5:6:7:0"},
      {"::ffff:192.168.0.10", 16, "192.168.0.10"},  // mapped addresses print as IPv4
      {"::ffff:c0a8:000a", 16, "192.168.0.10"},
      {"::1.2.3.4", 16, "::102:304"},
  };
  for (const Case& c : cases) {
    auto ip = parseIP(c.in);
    // ASSERT stops the test here because the next lines dereference ip, which holds no value after
    // a failed parse.
    ASSERT_TRUE(ip) << c.in << ": " << ip.error().message();
    EXPECT_EQ(ip->size(), c.size) << c.in;
    EXPECT_EQ(ip->str(), c.str) << c.in;
  }
}

TEST(ParseIP, RejectsMalformed) {
  // The forms inet_aton would take are refused too: "127.1", hex octets and leading zeros.
  // "1:2:3:4:5:6:7" is one group short with no "::" to fill it, and "1:2:3:4:5:6:7:8::" already
  // has eight groups, which leaves "::" nothing to stand for.
  for (const char* in : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", " 1.2.3.4", "1.2.3.4 ",
                         "0x7f.0.0.1", "127.1", ":", ":::", "1:::2", "::1::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                         "12345::", "fe80::1%lo", "::ffff:1.2.3", "1.2.3.4::", "[::1]", "g::1", "1:2:3:4:5:6:7:8::"}) {
    EXPECT_FALSE(parseIP(in)) << in;
  }
  EXPECT_EQ(parseIP("x").error().message(), "invalid IP address \"x\"");
}

TEST(ParseIP, Unmap) {
  EXPECT_EQ(parseIP("::ffff:10.1.2.3")->unmap(), IP::v4(10, 1, 2, 3));
  EXPECT_TRUE(parseIP("::ffff:10.1.2.3")->is4in6());
  // An address that is not mapped comes back from unmap() unchanged, so callers need not test
  // is4in6() first.
  EXPECT_EQ(parseIP("::1")->unmap(), *parseIP("::1"));
  // Six bytes is neither an IPv4 nor an IPv6 length. The result is an IP whose valid() is false,
  // not an error.
  EXPECT_FALSE(IP::fromBytes(reinterpret_cast<const uint8_t*>("abcdef"), 6).valid());
}

TEST(Prefix, ParseAndContains) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"100.64.0.0/10", "100.64.3.9", true},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.1", false},
      {"100.64.0.0/10", "192.168.1.5", false},
      {"100.64.0.0/10", "::ffff:100.64.3.9", false},  // callers unmap; the prefix does not
      {"10.1.2.3/8", "10.200.0.1", true},             // host bits in the prefix are ignored
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"fc00::/7", "fd00::1", true},
      {"fc00::/7", "fe00::1", false},
      {"::/0", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    auto p = parsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->contains(*parseIP(c.ip)), c.in) << c.prefix << " " << c.ip;
  }
  // Parsing keeps the host bits and str() shows them; clearing them takes a separate call to
  // masked().
  EXPECT_EQ(parsePrefix("10.1.2.3/8")->str(), "10.1.2.3/8");
  // The length is bounded by the family, 32 or 128, and must be plain digits without a leading
  // zero.
  for (const char* bad : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/a",
                          "x/8", "10.0.0.0/8/8", " 10.0.0.0/8"}) {
    EXPECT_FALSE(parsePrefix(bad)) << bad;
  }
}

TEST(HostPort, Split) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // Splitting removes the brackets but validates neither half: an empty host, an empty port, a
  // zone and a port of "x" all get through. Callers that need a number pass the port on to
  // parsePort.
  const Case ok[] = {
      {"example.com:80", "example.com", "80"}, {"[::1]:443", "::1", "443"}, {":80", "", "80"},
      {"[fe80::1%lo]:1", "fe80::1%lo", "1"},   {"h:", "h", ""},             {"[a:b]:x", "a:b", "x"},
  };
  for (const Case& c : ok) {
    auto hp = splitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  struct Bad {
    const char* in;
    const char* msg;
  };
  // The texts are compared in full, so changing any wording or the quoted address fails here. An
  // unbracketed IPv6 literal is refused because its last colon could belong to the address.
  const Bad bad[] = {
      {"example.com", "address example.com: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
  };
  for (const Bad& b : bad) {
    auto hp = splitHostPort(b.in);
    ASSERT_FALSE(hp) << b.in;
    EXPECT_EQ(hp.error().message(), b.msg);
  }
  // A host that contains a colon gets its brackets back, so that splitHostPort can take the result
  // apart again.
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("a.b", "80"), "a.b:80");
}

TEST(HostPort, ParsePort) {
  EXPECT_EQ(*parsePort("0"), 0);
  EXPECT_EQ(*parsePort("65535"), 65535);
  // 65536 is one past the 16-bit range. A sign is refused even where the number itself would fit,
  // as in "+80".
  for (const char* bad : {"", "65536", "-1", "+80", "8o", "100000"}) EXPECT_FALSE(parsePort(bad)) << bad;
}

TEST(IPPort, ParsesIpLiteralsOnly) {
  struct Case {
    const char* in;
    const char* str;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[2001:db8::1]:0", "[2001:db8::1]:0"},
      {"[::ffff:192.0.2.1]:65535", "192.0.2.1:65535"},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:+1", nullptr},
      {"192.0.2.01:1", nullptr},
      {"example.com:1", nullptr},
      {"::1:5", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"[::1:5", nullptr},
      {"[fe80::1%lo]:5", nullptr},
      {":5", nullptr},
  };
  for (const Case& c : cases) {
    auto a = parseIPPort(c.in);
    // A refused case ends here, since the checks below dereference a.
    if (!c.str) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->str(), c.str) << c.in;
  }
}

TEST(IPPort, SockaddrRoundTripUnmapsIpv4MappedSources) {
  for (const char* text : {"192.0.2.1:51820", "[2001:db8::1]:9", "[::]:0"}) {
    IPPort a = *parseIPPort(text);
    sockaddr_storage ss;
    // ss starts uninitialised, so the round trip depends on toSockaddr writing each field that
    // fromSockaddr reads. The returned length is that of the family's own structure, not of
    // sockaddr_storage.
    unsigned len = toSockaddr(a, ss);
    EXPECT_EQ(len, a.ip.is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
    EXPECT_EQ(fromSockaddr(reinterpret_cast<sockaddr*>(&ss)), a) << text;
  }
  // Built by hand because this is what a dual-stack IPv6 socket reports for an IPv4 peer. It must
  // compare equal to the plain IPv4 form, or one peer would appear under two addresses.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(7);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &mapped.sin6_addr);
  EXPECT_EQ(fromSockaddr(reinterpret_cast<sockaddr*>(&mapped)), *parseIPPort("192.0.2.1:7"));
  // A family that is neither IPv4 nor IPv6 yields an invalid IPPort.
  sockaddr local{};
  local.sa_family = AF_UNIX;
  EXPECT_FALSE(fromSockaddr(&local).valid());
}

// In fd00::ff/121 the prefix covers 120 bits plus the top bit of the last byte, so ff becomes 80.
// /32 clears nothing and /0 clears the whole address.
TEST(Prefix, MaskedClearsHostBits) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"10.1.2.3/8", "10.0.0.0/8"}, {"10.1.2.3/32", "10.1.2.3/32"}, {"10.1.2.3/0", "0.0.0.0/0"},
               {"fd00::ff/121", "fd00::80/121"}};
  for (const Case& c : cases) EXPECT_EQ(parsePrefix(c.in)->masked().str(), c.want) << c.in;
}

}  // namespace
}  // namespace tavrin
