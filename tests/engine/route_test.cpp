// Route lookups from recorded command output, the host, split and IPv6 block route command
// lines of both platforms, and serving as an exit with nftables.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_runner.h"
#include "engine/route.h"
#include "engine/route_record.h"
#include "support/process.h"

namespace tavrin {
namespace {

using testing::FakeRunner;
using Lines = std::vector<std::string>;

// Recorded `route -n get` outputs of macOS.
const char* kDarwinViaGateway = R"(   route to: 203.0.113.5
destination: default
       mask: default
    gateway: 192.168.1.1
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0
)";
// The gateway line is present but holds a link number instead of an address, so the lookup must
// report an empty gateway and keep en0.
const char* kDarwinOnLink = R"(   route to: 192.168.1.30
destination: 192.168.1.0
       mask: 255.255.255.0
    gateway: link#6
  interface: en0
      flags: <UP,DONE,CLONING>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0
)";
// Here the gateway line is missing altogether, which also means an empty gateway and not an error.
const char* kDarwinNoGateway = R"(   route to: 10.66.0.9
destination: 10.66.0.0
       mask: 255.255.255.0
  interface: utun4
      flags: <UP,DONE,STATIC>
)";
// A gateway without an interface is not enough: this output comes from a successful command and
// still has to end in an error.
const char* kDarwinNoInterface = R"(   route to: 203.0.113.5
destination: default
    gateway: 192.168.1.1
)";

// Recorded `ip -4 route get` outputs of Linux.
const char* kLinuxViaGateway = "203.0.113.5 via 192.168.1.1 dev eth0 src 192.168.1.20 uid 0 \n    cache \n";
// Without "via" the destination is on the link and the gateway stays empty.
const char* kLinuxOnLink = "192.168.1.30 dev eth0 src 192.168.1.20 uid 0 \n    cache \n";
// The leading word "local" shifts the fields by one, so the interface has to be found by the word
// "dev" and not by its position.
const char* kLinuxLocal = "local 127.0.0.1 dev lo src 127.0.0.1 uid 0 \n    cache <local> \n";
// The line has no "dev" at all, which must give the error for a missing interface even though the
// command succeeded.
const char* kLinuxNoDev = "unreachable 203.0.113.5 table main\n";

// Each case feeds one output to the lookup of one platform. A failed command and a successful one
// without an interface give different messages, and both name the address that was looked up.
TEST(DefaultVia, ParsesRecordedLookups) {
  struct Case {
    const char* name;
    // The lookup is a plain function pointer taken from the table of platform operations, so one
    // loop can run the parsers of both systems on any machine.
    Result<routeVia> (*lookup)(const std::string&);
    std::string addr;
    bool ok;
    std::string output;
    std::string gw, dev, err;
  };
  const Case cases[] = {
      {"darwin gateway", darwin::ops().defaultVia, "203.0.113.5", true, kDarwinViaGateway, "192.168.1.1", "en0", ""},
      {"darwin link#", darwin::ops().defaultVia, "192.168.1.30", true, kDarwinOnLink, "", "en0", ""},
      {"darwin no gateway line", darwin::ops().defaultVia, "10.66.0.9", true, kDarwinNoGateway, "", "utun4", ""},
      {"darwin later line wins", darwin::ops().defaultVia, "203.0.113.5", true,
       "gateway: 10.0.0.1\ninterface: en1\ngateway : nope\n  gateway:10.0.0.2 \ninterface:  en0\n", "10.0.0.2",
       "en0", ""},
      {"darwin no interface", darwin::ops().defaultVia, "203.0.113.5", true, kDarwinNoInterface, "", "",
       "could not find the network interface for 203.0.113.5"},
      {"darwin lookup fails", darwin::ops().defaultVia, "203.0.113.5", false, "route: writing to routing socket: not in table\n",
       "", "", "route lookup for 203.0.113.5 failed: route: writing to routing socket: not in table"},
      {"linux gateway", linuxnet::ops().defaultVia, "203.0.113.5", true, kLinuxViaGateway, "192.168.1.1", "eth0", ""},
      {"linux on link", linuxnet::ops().defaultVia, "192.168.1.30", true, kLinuxOnLink, "", "eth0", ""},
      {"linux local", linuxnet::ops().defaultVia, "127.0.0.1", true, kLinuxLocal, "", "lo", ""},
      {"linux no dev", linuxnet::ops().defaultVia, "203.0.113.5", true, kLinuxNoDev, "", "",
       "could not find the network interface for 203.0.113.5"},
      {"linux lookup fails", linuxnet::ops().defaultVia, "203.0.113.5", false, "RTNETLINK answers: Network is unreachable\n",
       "", "", "route lookup for 203.0.113.5 failed: RTNETLINK answers: Network is unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    // The reply is set before the lookup runs. Which command the lookup uses is not checked here
    // but in LookupCommandLines.
    fake.on("", c.ok, c.output);
    auto via = c.lookup(c.addr);
    // A case with an error text expects no route, so its gw and dev are not compared.
    if (!c.err.empty()) {
      ASSERT_FALSE(via);
      EXPECT_EQ(via.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(via) << via.error().message();
    EXPECT_EQ(via->gw, c.gw);
    EXPECT_EQ(via->dev, c.dev);
  }
}

TEST(DefaultVia, LookupCommandLines) {
  FakeRunner fake;
  // The replies hold just enough for the lookup to find an interface. The results are dropped,
  // since only the command lines matter here.
  fake.on("", true, "interface: en0\n");
  (void)darwin::ops().defaultVia("203.0.113.5");
  fake.on("", true, "x dev eth0\n");
  (void)linuxnet::ops().defaultVia("::ffff:203.0.113.6");  // iproute2 wants the dotted form
  EXPECT_EQ(fake.take(), (Lines{"/sbin/route -n get 203.0.113.5",
                                linuxnet::ipPath() + " -4 route get 203.0.113.6"}));
}

// The default route under an exit's split routes: the lowest metric of the up default routes
// of /proc/net/route, whatever else is listed.
TEST(UnderlyingDefault, ReadsTheDefaultRouteItself) {
  // The parser is given the table as the kernel prints it, so the heading line has to be passed
  // over and not taken for a route.
  const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string rows;
    std::string gw, dev;  // dev empty: no default route
  } cases[] = {
      {"via a gateway", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1", "eth0"},
      {"split routes of an exit over it",
       "utun0\t00000000\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "utun0\t00000080\t00000000\t0001\t0\t0\t0\t00000080\t0\t0\t0\n",
       "192.168.1.1", "eth0"},
      {"lowest metric wins",
       "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1", "eth0"},
      {"no gateway (point to point)", "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "", "ppp0"},
      {"a default route that is down", "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", "", ""},
      {"no default route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", "", ""},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    auto via = linuxnet::defaultRouteIn(header + c.rows);
    // The interface, not the gateway, marks the cases without a route, because a point-to-point
    // default has an empty gateway and is still a valid answer.
    if (c.dev.empty()) {
      EXPECT_FALSE(via) << c.name;
      continue;
    }
    ASSERT_TRUE(via) << c.name << ": " << via.error().message();
    EXPECT_EQ(via->gw, c.gw) << c.name;
    EXPECT_EQ(via->dev, c.dev) << c.name;
  }

  // macOS asks for the default entry itself.
  FakeRunner fake;
  // The reply is the same recorded text as for a single address; the interface is read from it in
  // the same form.
  fake.on("", true, kDarwinViaGateway);
  auto via = darwin::ops().underlyingDefault();
  ASSERT_TRUE(via);
  EXPECT_EQ(via->dev, "en0");
  EXPECT_EQ(fake.take(), (Lines{"/sbin/route -n get default"}));
}

// macOS: the address the default route sends from is the IFA of `route -n -v get default`,
// whose verbose output lists the request's addresses first and the answer's after them.
TEST(DefaultRouteSource, DarwinInterfaceAddress) {
  // This part is what the command prints without the verbose lists. It names the interface but not
  // the address, so on its own it must give an empty result.
  const std::string answer =
      "   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
      "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
  // The request's list has no IFA among its names, so a parser that stopped at the first
  // "sockaddrs:" would miss the address in the reply.
  const std::string request = "RTM_GET: Report Metrics: len 132, pid: 0, seq 1, errno 0, flags:<UP,GATEWAY,STATIC>\n"
                              "locks:  inits: \nsockaddrs: <DST,NETMASK,IFP>\n default default\n";
  const std::string reply = "\nsockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>\n default 192.168.1.1 default "
                            "en0:a4.83.e7.1.2.3 192.168.1.44\n";
  // An empty want means that no address was found. That covers an IPv6 address in the IFA place,
  // two values for five names, a list of names without its closing ">", and a text that stops
  // right after the names. The last two matter because the parser must not read past the end of
  // what it was given.
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"verbose answer", request + answer + reply, "192.168.1.44"},
      {"no verbose part", answer, ""},
      {"the request's list only", request + answer, ""},
      {"an IPv6 interface address", answer + "sockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>\n default fe80::1 default en0 fe80::2\n", ""},
      {"fewer addresses than names", answer + "sockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>\n default 192.168.1.1\n", ""},
      {"names never closed", answer + "sockaddrs: <DST,IFA\n default 192.168.1.9\n", ""},
      {"the list's end", answer + "sockaddrs: <DST,IFA>", ""},
  };
  // routeInterfaceAddress works on text alone, so these cases need no runner.
  for (const auto& c : cases) EXPECT_EQ(darwin::routeInterfaceAddress(c.output), c.want) << c.name;

  {
    // The block ends the life of this fake before the failing one below is created, so the two do
    // not overlap.
    FakeRunner fake;
    fake.on("", true, request + answer + reply);
    EXPECT_EQ(darwin::defaultRouteSource(), "192.168.1.44");
    EXPECT_EQ(fake.take(), (Lines{"/sbin/route -n -v get default"}));
  }
  // A failed command gives an empty string, the same answer as output without an address, so the
  // caller has one case to handle.
  FakeRunner failing;
  failing.on("", false, "route: writing to routing socket: not in table");
  EXPECT_EQ(darwin::defaultRouteSource(), "");
}

// The lines are compared word for word and in order, because for a host route the delete has to
// come before the add: a stale route to the same address would otherwise make the add fail.
TEST(HostRoutes, CommandLines) {
  const std::string ip = linuxnet::ipPath();
  struct Case {
    const char* name;
    // The operations differ in arguments and return type, so each case wraps its call in a
    // function without either.
    std::function<void()> act;
    Lines want;
  };
  const Case cases[] = {
      {"darwin via gateway", [] { (void)darwin::ops().addHostRoute("203.0.113.5", "192.168.1.1", "en0"); },
       {"/sbin/route -q -n delete -host 203.0.113.5", "/sbin/route -q -n add -host 203.0.113.5 192.168.1.1"}},
      {"darwin via interface", [] { (void)darwin::ops().addHostRoute("192.168.1.30", "", "en0"); },
       {"/sbin/route -q -n delete -host 192.168.1.30", "/sbin/route -q -n add -host 192.168.1.30 -interface en0"}},
      {"darwin delete", [] { darwin::ops().delHostRoute("203.0.113.5", "192.168.1.1", "en0"); },
       {"/sbin/route -q -n delete -host 203.0.113.5"}},
      {"darwin split", [] { (void)darwin::ops().addSplitDefault("utun4"); },
       {"/sbin/route -q -n add -net 0.0.0.0/1 -interface utun4",
        "/sbin/route -q -n add -net 128.0.0.0/1 -interface utun4"}},
      {"darwin split delete", [] { darwin::ops().delSplitDefault("utun4"); },
       {"/sbin/route -q -n delete -net 0.0.0.0/1 -interface utun4",
        "/sbin/route -q -n delete -net 128.0.0.0/1 -interface utun4"}},
      {"linux via gateway", [] { (void)linuxnet::ops().addHostRoute("203.0.113.5", "192.168.1.1", "eth0"); },
       {ip + " -4 route del 203.0.113.5/32", ip + " -4 route add 203.0.113.5/32 via 192.168.1.1 dev eth0"}},
      {"linux via interface", [] { (void)linuxnet::ops().addHostRoute("192.168.1.30", "", "eth0"); },
       {ip + " -4 route del 192.168.1.30/32", ip + " -4 route add 192.168.1.30/32 dev eth0"}},
      {"linux delete", [] { linuxnet::ops().delHostRoute("203.0.113.5", "192.168.1.1", "eth0"); },
       {ip + " -4 route del 203.0.113.5/32"}},
      {"linux split", [] { (void)linuxnet::ops().addSplitDefault("utun4"); },
       {ip + " -4 route add 0.0.0.0/1 dev utun4", ip + " -4 route add 128.0.0.0/1 dev utun4"}},
      {"linux split delete", [] { linuxnet::ops().delSplitDefault("utun4"); },
       {ip + " -4 route del 0.0.0.0/1 dev utun4", ip + " -4 route del 128.0.0.0/1 dev utun4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    // Deletions ignore failures and still run in full.
    fake.on("/sbin/route -q -n delete", false, "not in table");
    fake.on(ip + " -4 route del", false, "RTNETLINK answers: No such process");
    c.act();
    EXPECT_EQ(fake.take(), c.want);
  }
}

// Adding differs from deleting here: once the first half fails, the second is not tried, and the
// caller gets the error.
TEST(SplitDefault, FirstFailureEndsIt) {
  for (const SystemOps* ops : {&darwin::ops(), &linuxnet::ops()}) {
    FakeRunner fake;
    // The blanks and the newline around the reply are there to show that the message carries the
    // trimmed text.
    fake.on("", false, " no route \n");
    Error err = ops->addSplitDefault("utun4");
    ASSERT_TRUE(err);
    // The size is asserted first because the next line reads lines[0]. The message is the failed
    // command itself, then a colon and its output.
    ASSERT_EQ(fake.lines.size(), 1u);
    EXPECT_EQ(err.message(), fake.lines[0] + ": no route");
  }
}

// Turning sharing on is an error on macOS, but turning it off and clearing succeed without running
// a command, so shared shutdown and start code can call them on both platforms.
TEST(ServeNAT, RefusedOnMacOS) {
  FakeRunner fake;
  RouteRecord record;
  const SystemOps* ops = &darwin::ops();
  Error on = ops->serveNAT(true, "utun4", "10.66.0.0/24", "tavrin-utun4", record);
  ASSERT_TRUE(on);
  EXPECT_EQ(on.message(), "sharing internet is supported on Linux servers only");
  EXPECT_FALSE(ops->serveNAT(false, "utun4", "", "tavrin-utun4", record));
  EXPECT_TRUE(fake.lines.empty());
  EXPECT_EQ(ops->clearServed(), 0u);
  EXPECT_TRUE(fake.lines.empty());
}

// One fake collects the calls of both platforms in order. macOS needs a reject route with ::1 as
// its gateway, while Linux has the route type "unreachable", which its delete command has to name
// too.
TEST(V6Block, CommandLines) {
  const std::string ip = linuxnet::ipPath();
  FakeRunner fake;
  EXPECT_FALSE(darwin::ops().addV6Block());
  darwin::ops().delV6Block();
  EXPECT_FALSE(linuxnet::ops().addV6Block());
  linuxnet::ops().delV6Block();
  EXPECT_EQ(fake.take(), (Lines{"/sbin/route -q -n add -inet6 -net 2000::/3 ::1 -reject",
                                "/sbin/route -q -n delete -inet6 -net 2000::/3",
                                ip + " -6 route add unreachable 2000::/3", ip + " -6 route del unreachable 2000::/3"}));
  // An existing route is reported as an error and not taken for success, so the caller learns that
  // this block is not one it has added.
  fake.on(ip + " -6 route add", false, "RTNETLINK answers: File exists\n");
  EXPECT_EQ(linuxnet::ops().addV6Block().message(),
            ip + " -6 route add unreachable 2000::/3: RTNETLINK answers: File exists");
}

// Serving with nftables, through a runner that also keeps the ruleset each `nft -f` was given
// and a stand-in for the IPv4 forwarding switch.
class LinuxServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before nft is set, and gtest still calls TearDown after it. An empty nft is
    // therefore how TearDown knows that nothing was set up.
    if (linuxnet::nftPath().empty()) GTEST_SKIP() << "no nft on this machine";
    nft = linuxnet::nftPath();
    // The switch starts at "0", which is the setting that serving has to remember and put back.
    testing::writeFile(forward, "0\n");
    before = linuxnet::setForwardingFile(forward);
    // This runner takes the place of the real one, so no nft command reaches the machine. The
    // earlier runner is kept for TearDown.
    prev = setCommandRunner([this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (auto& a : args) line += " " + a;
      // The ruleset is read while the command is being run, when the file is sure to be there. The
      // path is then replaced by a fixed word, so that the expected lines do not depend on it.
      if (args.size() == 2 && args[0] == "-f") {
        rulesets.push_back(testing::readFile(args[1]));
        line = program + " -f <ruleset>";
      }
      lines.push_back(line);
      // The first rule whose prefix fits gives the answer, and a command that fits none succeeds
      // with no output. The prefixes are compared with the rewritten line, so " -f" still matches
      // a ruleset call.
      for (auto& [prefix, res] : rules)
        if (line.compare(0, prefix.size(), prefix) == 0) return res;
      return CmdResult{true, ""};
    });
  }
  // What is being served is remembered outside the fixture, so both tunnels are stopped here, or
  // the next test would start with one of them in place. This has to come before the runner and
  // the forwarding file are put back; otherwise stopping would run the real nft and could write
  // the real switch.
  void TearDown() override {
    if (nft.empty()) return;
    (void)linuxnet::serveNAT(false, "utun4", "", "tavrin-utun4", record);
    (void)linuxnet::serveNAT(false, "utun5", "", "tavrin-utun5", record);
    setCommandRunner(prev);
    linuxnet::setForwardingFile(before);
  }
  std::string forwarding() { return testing::readFile(forward); }
  // The route record's text, "" when there is none.
  std::string recorded() { return ::access(recordPath.c_str(), F_OK) == 0 ? testing::readFile(recordPath) : ""; }
  // Taking the lines also empties the list, so each check sees just the commands since the one
  // before.
  Lines take() { return std::exchange(lines, {}); }

  // The directory is declared first because the two paths and the record are initialised from it,
  // and members are built in the order of their declaration.
  testing::TempDir dir;
  const std::string forward = dir / "ip_forward";
  const std::string recordPath = dir / "host-routes";
  RouteRecord record{recordPath};
  std::string nft, before;
  CommandRunner prev;
  Lines lines, rulesets;
  // Pairs of command prefix and reply, tried in order. Tests assign the whole list, which drops
  // the rules of an earlier case.
  std::vector<std::pair<std::string, CmdResult>> rules;
};

// The table refuses, for what comes in on the tunnel, the destinations an exit refuses (the
// IPv4 ones of the shared list; the table carries IPv4 only) and the mesh range beyond the exit
// itself, and lets nothing but replies into the tunnel from other interfaces.
TEST_F(LinuxServe, RulesetOfOneTable) {
  EXPECT_EQ(linuxnet::natRuleset("utun4", "10.66.0.0/24", "tavrin-utun4"),
            "table ip tavrin-utun4\n"
            "delete table ip tavrin-utun4\n"
            "table ip tavrin-utun4 {\n"
            "\tset refused {\n"
            "\t\ttype ipv4_addr; flags interval;\n"
            "\t\telements = { 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
            "224.0.0.0/4, 0.0.0.0, 100.64.0.0/10 }\n"
            "\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority 0; policy accept;\n"
            "\t\tiifname \"utun4\" ip daddr != 10.66.0.0/24 ip daddr @refused reject with icmp type admin-prohibited\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority 0; policy accept;\n"
            "\t\tiifname \"utun4\" ip daddr @refused reject with icmp type admin-prohibited\n"
            "\t\tiifname \"utun4\" ip daddr 10.66.0.0/24 reject with icmp type admin-prohibited\n"
            "\t\tiifname \"utun4\" oifname != \"utun4\" accept\n"
            "\t\tiifname != \"utun4\" oifname \"utun4\" ct state established,related accept\n"
            "\t\tiifname != \"utun4\" oifname \"utun4\" drop\n"
            "\t}\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority 100; policy accept;\n"
            "\t\tip saddr 10.66.0.0/24 oifname != \"utun4\" masquerade\n"
            "\t}\n"
            "}\n");
}

TEST_F(LinuxServe, OnPutsTheTableAndForwardingInPlaceOffPutsThemBack) {
  // A range written with host bits set is the network's range.
  ASSERT_FALSE(linuxnet::ops().serveNAT(true, "utun4", "10.66.0.9/24", "tavrin-utun4", record));
  // Forwarding is switched by writing the file, so the ruleset is the only command.
  EXPECT_EQ(take(), (Lines{nft + " -f <ruleset>"}));
  ASSERT_EQ(rulesets.size(), 1u);
  EXPECT_EQ(rulesets[0], linuxnet::natRuleset("utun4", "10.66.0.0/24", "tavrin-utun4"));
  EXPECT_EQ(forwarding(), "1\n");
  // The record holds the "0" read before the switch was turned on, and not the "1" that is in the
  // file by now.
  EXPECT_EQ(recorded(), "tavrin host routes 1\nnet.ipv4.ip_forward 0 -\n") << "the setting before serving";
  ASSERT_FALSE(linuxnet::ops().serveNAT(true, "utun4", "10.66.0.0/24", "tavrin-utun4", record));
  EXPECT_TRUE(take().empty()) << "the same table again changes nothing";

  // A second tunnel: forwarding goes back only when the last one stops.
  ASSERT_FALSE(linuxnet::ops().serveNAT(true, "utun5", "10.67.0.0/16", "tavrin-utun5", record));
  ASSERT_FALSE(linuxnet::ops().serveNAT(false, "utun4", "", "tavrin-utun4", record));
  // These are the commands of two calls: the ruleset for utun5, then the removal of utun4.
  EXPECT_EQ(take(), (Lines{nft + " -f <ruleset>", nft + " delete table ip tavrin-utun4"}));
  EXPECT_EQ(forwarding(), "1\n");
  // When utun5 started, the switch already stood at "1". The entry still says 0, so the second
  // tunnel did not overwrite the setting from before the first.
  EXPECT_EQ(recorded(), "tavrin host routes 1\nnet.ipv4.ip_forward 0 -\n");
  ASSERT_FALSE(linuxnet::ops().serveNAT(false, "utun5", "", "tavrin-utun5", record));
  EXPECT_EQ(take(), (Lines{nft + " delete table ip tavrin-utun5"}));
  // The last tunnel has stopped, so the recorded "0" is written back and the record, now without
  // entries, is removed.
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_EQ(recorded(), "") << "put back, out of the record";
  ASSERT_FALSE(linuxnet::ops().serveNAT(false, "utun5", "", "tavrin-utun5", record));
  EXPECT_TRUE(take().empty()) << "off for a tunnel that does not serve runs nothing";
}

// A setting that cannot be written back stays known and recorded: serving again does not take
// its own "1" for the setting before, and the next start still has the first one to put back.
TEST_F(LinuxServe, ASettingNotPutBackIsKept) {
  ASSERT_FALSE(linuxnet::ops().serveNAT(true, "utun4", "10.66.0.0/24", "tavrin-utun4", record));
  ASSERT_EQ(forwarding(), "1\n");
  linuxnet::setForwardingFile(dir.path());  // a directory: writing fails
  // Stopping succeeds even though the switch could not be written. The entry left in the record is
  // what shows that the setting is still to be put back.
  ASSERT_FALSE(linuxnet::ops().serveNAT(false, "utun4", "", "tavrin-utun4", record));
  EXPECT_EQ(recorded(), "tavrin host routes 1\nnet.ipv4.ip_forward 0 -\n");
  linuxnet::setForwardingFile(forward);
  // The file holds "1" at this point. Reading it afresh would record 1 as the earlier setting, and
  // forwarding would then stay on after the last stop.
  ASSERT_FALSE(linuxnet::ops().serveNAT(true, "utun4", "10.66.0.0/24", "tavrin-utun4", record));
  EXPECT_EQ(recorded(), "tavrin host routes 1\nnet.ipv4.ip_forward 0 -\n");
  ASSERT_FALSE(linuxnet::ops().serveNAT(false, "utun4", "", "tavrin-utun4", record));
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_EQ(recorded(), "");
}

// Whether the range is refused or nft fails, the switch must still read "0" and no record may
// remain.
TEST_F(LinuxServe, FailuresChangeNothing) {
  struct Case {
    const char* name;
    std::string cidr, output;
    std::string err;
  };
  // The first two ranges are refused with a message of their own that does not mention nft; the
  // second would add a statement to the ruleset if it were pasted in as text. "Operation not
  // supported" selects the advice about the nf_tables module, and other output from nft is passed
  // on behind a general prefix.
  const Case cases[] = {
      {"no IPv4 range", "fd00::/64", "", "cannot share internet for the range fd00::/64: not an IPv4 range"},
      {"junk range", "10.66.0.0/24; flush ruleset", "",
       "cannot share internet for the range 10.66.0.0/24; flush ruleset: not an IPv4 range"},
      {"kernel without nf_tables", "10.66.0.0/24",
       "Error: Could not process rule: Operation not supported\n",
       "sharing internet needs nftables, which this kernel lacks: load the nf_tables module (modprobe nf_tables) "
       "and install the nftables package: Error: Could not process rule: Operation not supported"},
      {"other refusal", "10.66.0.0/24", "Error: syntax error\n", "cannot set up sharing internet: nft: Error: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only loading a ruleset fails here. A delete command would succeed, so one that was run by
    // mistake shows up in the lines and not as an error.
    rules = {{nft + " -f", CmdResult{false, c.output}}};
    Error err = linuxnet::ops().serveNAT(true, "utun4", c.cidr, "tavrin-utun4", record);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(forwarding(), "0\n");
    EXPECT_EQ(recorded(), "");
    // The commands of the failed attempt are dropped here, so that the check below sees only what
    // turning it off runs.
    take();
    ASSERT_FALSE(linuxnet::ops().serveNAT(false, "utun4", "", "tavrin-utun4", record));
    EXPECT_TRUE(take().empty()) << "nothing was in place to remove";
  }
}

TEST_F(LinuxServe, ClearingRemovesOurTablesOnly) {
  // Two of the seven tables qualify, tavrin-utun0 and tavrin-utun3. The others each miss one
  // condition: tavrin-utun1 is of the family ip6, mytavrin-x has the prefix in the middle,
  // "tavrin" lacks the hyphen, and filter and nat have other names.
  rules = {{nft + " list tables", CmdResult{true, "table inet filter\ntable ip tavrin-utun0\ntable ip nat\n"
                                                  "table ip6 tavrin-utun1\ntable ip tavrin-utun3\n"
                                                  "table ip mytavrin-x\ntable ip tavrin\n"}}};
  EXPECT_EQ(linuxnet::ops().clearServed(), 2u);
  EXPECT_EQ(take(), (Lines{nft + " list tables", nft + " delete table ip tavrin-utun0",
                           nft + " delete table ip tavrin-utun3"}));
  // When the tables cannot be listed, as on a kernel without nf_tables, there is nothing to go by:
  // the count is 0 and no delete is tried.
  rules = {{nft + " list tables", CmdResult{false, "Error: Could not process rule: Operation not supported\n"}}};
  EXPECT_EQ(linuxnet::ops().clearServed(), 0u);
  EXPECT_EQ(take(), (Lines{nft + " list tables"}));
}

}  // namespace
}  // namespace tavrin
