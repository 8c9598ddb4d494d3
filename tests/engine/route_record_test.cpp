// The record of host routes: its text both ways, the guarded reading of its file, the record
// that rewrites the file on every change, and the clearing at start through the fake runner.
#include "engine/route_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/iface.h"
#include "fake_runner.h"
#include "support/process.h"

namespace tavrin {
namespace {

using testing::FakeRunner;
using testing::TempDir;
using Lines = std::vector<std::string>;

// The tests spell the header out themselves instead of taking it from the code under test, so a
// changed header in the written files shows up here as a failure.
const std::string kHead = "tavrin host routes 1\n";

// Order counts: entries are compared position by position on all three fields. The size check
// comes first because the loop indexes b by the length of a.
bool sameRoutes(const std::vector<hostRoute>& a, const std::vector<hostRoute>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].dst != b[i].dst || a[i].gw != b[i].gw || a[i].dev != b[i].dev) return false;
  return true;
}

std::string manyLines(size_t n) {
  std::string text = kHead;
  for (size_t i = 0; i < n; ++i) text += "192.0.2." + std::to_string(i % 250 + 1) + " 10.0.0.1 eth0\n";
  return text;
}

TEST(RouteRecordText, ValidRecordsRoundTrip) {
  // The four entries cover a gateway, no gateway, IPv6 and an interface name with a dot. An empty
  // gateway is written as "-", so that a line keeps its three fields.
  const std::vector<hostRoute> routes{{"192.0.2.1", "10.204.1.1", "vd"},
                                      {"127.0.0.1", "", "lo"},
                                      {"2001:db8::1", "fe80::1", "en0"},
                                      {"198.51.100.7", "192.168.1.1", "eth0.100"}};
  std::string text = formatRouteRecord(routes);
  EXPECT_EQ(text, kHead + "192.0.2.1 10.204.1.1 vd\n127.0.0.1 - lo\n2001:db8::1 fe80::1 en0\n"
                          "198.51.100.7 192.168.1.1 eth0.100\n");
  auto back = parseRouteRecord(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(sameRoutes(*back, routes));

  // The last line has no newline here and is still accepted. The mapped address must come back as
  // written, not shortened to 192.0.2.9.
  auto mapped = parseRouteRecord(kHead + "::ffff:192.0.2.9 10.0.0.1 eth0");
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_TRUE(sameRoutes(*mapped, {{"::ffff:192.0.2.9", "10.0.0.1", "eth0"}})) << "addresses keep their text";
  // A header alone is a valid record of no routes, whereas a text without even the header is
  // refused as malformed in the next test.
  auto empty = parseRouteRecord(kHead);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The block for IPv6 is held as a host route whose gateway and interface are both empty, which
  // makes its line "2000::/3 - -". It is a special case: other prefixes and host routes without an
  // interface are refused.
  auto block = parseRouteRecord(formatRouteRecord({{"192.0.2.1", "", "lo"}, v6BlockEntry()}));
  ASSERT_TRUE(block.ok()) << block.error().message();
  EXPECT_TRUE(sameRoutes(*block, {{"192.0.2.1", "", "lo"}, {"2000::/3", "", ""}}));
  EXPECT_EQ(formatRouteRecord({v6BlockEntry()}), kHead + "2000::/3 - -\n");
  // The forwarding entry keeps the earlier setting in the gateway field, "0" or "1", and has no
  // interface.
  EXPECT_EQ(formatRouteRecord({forwardingEntry("0")}), kHead + "net.ipv4.ip_forward 0 -\n");
  auto forwarding = parseRouteRecord(kHead + "net.ipv4.ip_forward 1 -\n");
  ASSERT_TRUE(forwarding.ok()) << forwarding.error().message();
  ASSERT_EQ(forwarding->size(), 1u);
  EXPECT_TRUE(isForwarding(forwarding->at(0)));
  EXPECT_EQ(forwarding->at(0).gw, "1");
  // The limit is inclusive: exactly kRouteRecordMaxEntries lines parse, and the next test shows
  // that one more gives TooLarge.
  auto full = parseRouteRecord(manyLines(kRouteRecordMaxEntries));
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->size(), kRouteRecordMaxEntries);
}

TEST(RouteRecordText, MalformedAndOversizedAreRefusedWhole) {
  struct Case {
    const char* name;
    std::string text;
    ErrKind kind;
  };
  const std::string good = "192.0.2.1 10.0.0.1 eth0\n";
  // The nul case passes its length, 26, because a plain literal would end at the nul byte and look
  // like a good line. The interface of 16 letters is one longer than Linux allows. The text of too
  // many bytes is also malformed, yet TooLarge is expected, so the size has to be judged before
  // the lines.
  const Case cases[] = {
      {"empty file", "", ErrKind::Malformed},
      {"no header", good, ErrKind::Malformed},
      {"another header", "tavrin host routes 2\n" + good, ErrKind::Malformed},
      {"two fields", kHead + "192.0.2.1 eth0\n", ErrKind::Malformed},
      {"four fields", kHead + "192.0.2.1 10.0.0.1 eth0 x\n", ErrKind::Malformed},
      {"doubled space", kHead + "192.0.2.1  10.0.0.1 eth0\n", ErrKind::Malformed},
      {"blank line", kHead + "\n" + good, ErrKind::Malformed},
      {"carriage return", kHead + "192.0.2.1 10.0.0.1 eth0\r\n", ErrKind::Malformed},
      {"name, not address", kHead + "example.com 10.0.0.1 eth0\n", ErrKind::Malformed},
      {"prefix, not address", kHead + "192.0.2.0/24 10.0.0.1 eth0\n", ErrKind::Malformed},
      {"IPv6 block with a gateway", kHead + "2000::/3 10.0.0.1 -\n", ErrKind::Malformed},
      {"IPv6 block with an interface", kHead + "2000::/3 - lo\n", ErrKind::Malformed},
      {"another IPv6 range", kHead + "2000::/4 - -\n", ErrKind::Malformed},
      {"forwarding of no setting", kHead + "net.ipv4.ip_forward - -\n", ErrKind::Malformed},
      {"forwarding of another setting", kHead + "net.ipv4.ip_forward 2 -\n", ErrKind::Malformed},
      {"forwarding with an interface", kHead + "net.ipv4.ip_forward 0 eth0\n", ErrKind::Malformed},
      {"host route without interface", kHead + "192.0.2.1 - -\n", ErrKind::Malformed},
      {"option as destination", kHead + "-f 10.0.0.1 eth0\n", ErrKind::Malformed},
      {"empty gateway", kHead + "192.0.2.1  eth0\n", ErrKind::Malformed},
      {"gateway not an address", kHead + "192.0.2.1 gw eth0\n", ErrKind::Malformed},
      {"option as interface", kHead + "192.0.2.1 10.0.0.1 -eth0\n", ErrKind::Malformed},
      {"shell in interface", kHead + "192.0.2.1 10.0.0.1 e;reboot\n", ErrKind::Malformed},
      {"interface too long", kHead + "192.0.2.1 10.0.0.1 abcdefghijklmnop\n", ErrKind::Malformed},
      {"nul byte", kHead + std::string("192.0.2.1 10.0.0.1 eth0\0x\n", 26), ErrKind::Malformed},
      {"good then bad", kHead + good + "192.0.2.300 10.0.0.1 eth0\n", ErrKind::Malformed},
      {"too many entries", manyLines(kRouteRecordMaxEntries + 1), ErrKind::TooLarge},
      {"too many bytes", kHead + std::string(kRouteRecordMaxBytes, '#'), ErrKind::TooLarge},
  };
  // The ASSERT ends the test when a text is wrongly accepted, so error() is read only on a result
  // that holds one.
  for (const Case& c : cases) {
    auto r = parseRouteRecord(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().message();
  }
}

// The fake has to live as long as the test: clearRecordedRoutes is handed no runner, yet the
// commands it runs are read back from fake.take().
class RouteRecordFile : public ::testing::Test {
 protected:
  std::string path() const { return dir / "routes"; }
  // access follows links, so a dangling link would count as absent. The link test below creates
  // the target too, and a link left in place would therefore be seen.
  bool exists() const { return ::access(path().c_str(), F_OK) == 0; }
  TempDir dir;
  FakeRunner fake;
};

TEST_F(RouteRecordFile, EveryChangeIsWrittenPrivatelyAndAnEmptyRecordRemovesTheFile) {
  RouteRecord rec(path());
  // A returned Error is true on failure, so ASSERT_FALSE means the change was written. Each call
  // replaces the whole list of the tunnel it names and leaves the lists of the others alone.
  ASSERT_FALSE(rec.set("utun0", {{"192.0.2.1", "10.0.0.1", "eth0"}, {"::ffff:127.0.0.1", "", "lo"}}));
  ASSERT_FALSE(rec.set("utun1", {{"198.51.100.7", "10.0.0.1", "eth0"}}));
  EXPECT_EQ(testing::readFile(path()), kHead + "192.0.2.1 10.0.0.1 eth0\n::ffff:127.0.0.1 - lo\n198.51.100.7 10.0.0.1 eth0\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be 0600
  // and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // An empty list drops utun0 while the entry of utun1 stays in the file. Only when the last list
  // goes does the file go too.
  ASSERT_FALSE(rec.set("utun0", {}));
  EXPECT_EQ(testing::readFile(path()), kHead + "198.51.100.7 10.0.0.1 eth0\n");
  ASSERT_FALSE(rec.set("utun1", {}));
  EXPECT_FALSE(exists());
  ASSERT_FALSE(rec.set("utun1", {})) << "clearing what is already clear is no error";
}

TEST_F(RouteRecordFile, RefusesWhatItCouldNotReadBackAndStaysAsItWas) {
  RouteRecord rec(path());
  ASSERT_FALSE(rec.set("utun0", {{"192.0.2.1", "10.0.0.1", "eth0"}}));
  const std::string before = testing::readFile(path());
  // "link#6" is what macOS prints as the gateway of an on-link route, not an address. The space in
  // "bad name" below would split into a fourth field on reading.
  EXPECT_TRUE(rec.set("utun1", {{"192.0.2.2", "link#6", "en0"}}));
  EXPECT_TRUE(rec.set("utun1", {{"192.0.2.2", "", "bad name"}}));
  // This list alone would fit the limit. Together with the one entry of utun0 it is one too many,
  // so the limit applies to the whole record and not to each tunnel.
  std::vector<hostRoute> many(kRouteRecordMaxEntries, hostRoute{"192.0.2.3", "10.0.0.1", "eth0"});
  EXPECT_TRUE(rec.set("utun1", many));
  EXPECT_EQ(testing::readFile(path()), before);
  // Had a refused list stayed in memory under utun1, this change would write it out and the file
  // would still exist.
  ASSERT_FALSE(rec.set("utun0", {}));
  EXPECT_FALSE(exists()) << "a refused change left nothing behind in memory either";
}

// Without a path, set reports success, so callers need no special case when no record is kept.
TEST_F(RouteRecordFile, NoPathKeepsNothing) {
  RouteRecord rec;
  EXPECT_FALSE(rec.set("utun0", {{"192.0.2.1", "10.0.0.1", "eth0"}}));
}

TEST_F(RouteRecordFile, ClearingTakesEveryListedRouteDownAndRemovesTheRecord) {
  testing::writeFile(path(), kHead + "192.0.2.1 10.0.0.1 eth0\n127.0.0.1 - lo\n");
  // The mode is set explicitly because a record that others can write is refused, and the mode of
  // a new file depends on the umask.
  ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
  EXPECT_EQ(clearRecordedRoutes(path(), linuxnet::ops()), 2u);
  // The delete commands name the destination alone; the recorded gateway and interface are not
  // passed on.
  EXPECT_EQ(fake.take(), (Lines{linuxnet::ipPath() + " -4 route del 192.0.2.1/32", linuxnet::ipPath() + " -4 route del 127.0.0.1/32"}));
  EXPECT_FALSE(exists());

  EXPECT_EQ(clearRecordedRoutes(path(), linuxnet::ops()), 0u) << "no record, nothing to do";
  EXPECT_TRUE(fake.take().empty());

  // The route that held IPv6 back for an exit goes with them, on each platform its own way, and
  // IPv4 forwarding goes back to the setting it had before serving (Linux; macOS never serves).
  const std::string forward = dir / "ip_forward";
  // setForwardingFile returns the path used until now. It is put back at the end, or later tests
  // would use a file in a directory that is gone.
  const std::string before = linuxnet::setForwardingFile(forward);
  for (const SystemOps* ops : {&linuxnet::ops(), &darwin::ops()}) {
    testing::writeFile(forward, "1\n");
    testing::writeFile(path(), kHead + "192.0.2.1 10.0.0.1 eth0\n2000::/3 - -\nnet.ipv4.ip_forward 0 -\n");
    ASSERT_EQ(::chmod(path().c_str(), 0600), 0);
    // The forwarding entry counts on both platforms, so the result is 3 although only two commands
    // run. On Linux the file goes from "1" to the recorded "0"; on macOS it is left alone.
    EXPECT_EQ(clearRecordedRoutes(path(), *ops), 3u);
    EXPECT_EQ(testing::readFile(forward), ops == &darwin::ops() ? "1\n" : "0\n");
    Lines want = ops == &darwin::ops()
                     ? Lines{"/sbin/route -q -n delete -host 192.0.2.1", "/sbin/route -q -n delete -inet6 -net 2000::/3"}
                     : Lines{linuxnet::ipPath() + " -4 route del 192.0.2.1/32",
                             linuxnet::ipPath() + " -6 route del unreachable 2000::/3"};
    EXPECT_EQ(fake.take(), want);
    EXPECT_FALSE(exists());
  }
  linuxnet::setForwardingFile(before);
}

// A record that is not one (or not ours) is read no further: no command runs, and it goes.
TEST_F(RouteRecordFile, ClearingIgnoresARecordItCannotTrust) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
  };
  // The third text is valid, so only its mode of 0666 can be the reason for refusing it.
  const Case cases[] = {
      {"malformed", kHead + "192.0.2.1 10.0.0.1 eth0; reboot\n", 0600},
      {"oversized", manyLines(kRouteRecordMaxEntries + 1), 0600},
      {"writable by others", kHead + "192.0.2.1 10.0.0.1 eth0\n", 0666},
  };
  for (const Case& c : cases) {
    testing::writeFile(path(), c.text);
    ASSERT_EQ(::chmod(path().c_str(), c.mode), 0);
    EXPECT_EQ(clearRecordedRoutes(path(), linuxnet::ops()), 0u) << c.name;
    EXPECT_TRUE(fake.take().empty()) << c.name;
    EXPECT_FALSE(exists()) << c.name;
  }
  // The loop has removed the earlier file, so the name is free for the link.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path().c_str()), 0);
  testing::writeFile(dir / "elsewhere", kHead + "192.0.2.1 10.0.0.1 eth0\n");
  EXPECT_EQ(clearRecordedRoutes(path(), linuxnet::ops()), 0u);
  EXPECT_TRUE(fake.take().empty()) << "a link is not followed";
  EXPECT_FALSE(exists());
  // Removing the record takes away the link itself and leaves the file it points to as it was.
  EXPECT_EQ(testing::readFile(dir / "elsewhere"), kHead + "192.0.2.1 10.0.0.1 eth0\n");
}

}  // namespace
}  // namespace tavrin
