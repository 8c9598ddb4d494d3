// sh and shQuiet over the real runner (whose own behaviour tests/util/process_test.cpp covers),
// and the interface configuration command lines of both platforms through the fake runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_runner.h"
#include "engine/iface.h"
#include "support/process.h"

namespace tavrin {
namespace {

using testing::FakeRunner;
using testing::TempDir;
using Lines = std::vector<std::string>;

TEST(Sh, ReportsCommandLineAndTrimmedOutput) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"/bin/true", {}, ""},
      // Both streams land in the message, in the order written, trimmed at both ends.
      {"/bin/sh",
       {"-c", "printf '  out\\n'; printf 'err\\n\\n' >&2; exit 3"},
       "/bin/sh -c printf '  out\\n'; printf 'err\\n\\n' >&2; exit 3: out\nerr"},
      {"/bin/false", {}, "/bin/false : "},
      {"/bin/sh", {"-c", "kill -9 $$"}, "/bin/sh -c kill -9 $$: "},
      {"/nonexistent/tavrin-prog", {"a", "b"}, "/nonexistent/tavrin-prog a b: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Error err = sh(c.program, c.args);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(ShQuiet, RunsAndIgnoresFailure) {
  TempDir dir;
  shQuiet("/bin/touch", {dir / "made"});
  EXPECT_EQ(access((dir / "made").c_str(), F_OK), 0);
  shQuiet("/bin/false", {});
  shQuiet("/nonexistent/tavrin-prog", {});
}

TEST(ConfigureInterface, DarwinCommandLines) {
  FakeRunner fake;
  EXPECT_FALSE(darwin::configureInterface("utun5", "10.66.0.7", 24, "10.66.0.0/24"));
  EXPECT_EQ(fake.take(), (Lines{"/sbin/ifconfig utun5 inet 10.66.0.7/24 10.66.0.7 alias",
                                "/sbin/ifconfig utun5 mtu 1280 up",
                                "/sbin/route -q -n add -inet 10.66.0.0/24 -interface utun5"}));
}

TEST(ConfigureInterface, LinuxCommandLines) {
  FakeRunner fake;
  const std::string ip = linuxnet::ipPath();
  EXPECT_FALSE(linuxnet::configureInterface("utun5", "10.66.0.7", 24, "10.66.0.0/24"));
  EXPECT_EQ(fake.take(),
            (Lines{ip + " -4 address add 10.66.0.7 peer 10.66.0.7/24 dev utun5 noprefixroute",
                   ip + " link set dev utun5 mtu 1280 up", ip + " -4 route add 10.66.0.0/24 dev utun5"}));
}

// iproute2 refuses a range with host bits set; the route goes to the range's network address,
// as the macOS route command makes of the same text.
TEST(ConfigureInterface, LinuxRoutesTheNetworkAddressOfTheRange) {
  FakeRunner fake;
  const std::string ip = linuxnet::ipPath();
  EXPECT_FALSE(linuxnet::configureInterface("utun5", "172.16.0.9", 11, "172.16.0.0/11"));
  auto lines = fake.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], ip + " -4 route add 172.0.0.0/11 dev utun5");
}

// The first failing command ends the configuration and is what the error names.
TEST(ConfigureInterface, StopsAtFirstFailure) {
  struct Case {
    const char* name;
    Error (*configure)(const std::string&, const std::string&, int64_t, const std::string&);
    std::string failing;  // prefix of the failing command line
    size_t ran;           // commands run, the failing one included
  };
  const std::string ip = linuxnet::ipPath();
  const Case cases[] = {
      {"darwin address", darwin::configureInterface, "/sbin/ifconfig utun5 inet", 1},
      {"darwin route", darwin::configureInterface, "/sbin/route -q -n add -inet", 3},
      {"linux address", linuxnet::configureInterface, ip + " -4 address add", 1},
      {"linux route", linuxnet::configureInterface, ip + " -4 route add", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    fake.on(c.failing, false, "\n  route: writing to routing socket: File exists \n\n");
    Error err = c.configure("utun5", "10.66.0.7", 24, "10.66.0.0/24");
    ASSERT_TRUE(err);
    ASSERT_EQ(fake.lines.size(), c.ran);
    EXPECT_EQ(err.message(), fake.lines.back() + ": route: writing to routing socket: File exists");
  }
}

}  // namespace
}  // namespace tavrin
