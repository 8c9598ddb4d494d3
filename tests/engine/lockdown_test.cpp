// The lockdown rules as text: what the firewall programs are given.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "engine/lockdown.h"
#include "engine/route.h"
#include "fake_runner.h"
#include "store/secfile.h"

namespace tavrin::lockdown {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid address and port; an
// IPv6 address goes in brackets.
IPPort ep(const char* s) { return *parseIPPort(s); }

Allowances sample() {
  Allowances a;
  a.tunnels = {"tv0", "tv1"};
  a.peers = {ep("203.0.113.5:51820"), ep("[2001:db8::7]:41641")};
  a.controllers = {ep("198.51.100.7:443")};
  a.lan = {*parsePrefix("192.168.1.77/24"), *parsePrefix("fd00:1::5/64")};
  return a;
}

TEST(Lockdown, NftRulesetReplacesTheTableWholeAndRefusesTheRest) {
  auto r = nftRuleset(sample());
  ASSERT_TRUE(r) << r.error().message();
  // Both chains are expected to hold this same list. An accept ends the chain for a packet, so the
  // two rejects must stay last; TCP gets a reset, and whatever is left an ICMP refusal.
  const std::string body =
      "\t\toifname \"lo\" accept\n"
      "\t\toifname { \"tv0\", \"tv1\" } accept\n"
      "\t\tip daddr 169.254.0.0/16 accept\n"
      "\t\tip6 daddr fe80::/10 accept\n"
      "\t\tip daddr 224.0.0.0/24 accept\n"
      "\t\tip6 daddr ff02::/16 accept\n"
      "\t\tip daddr 255.255.255.255 accept\n"
      "\t\tudp sport 68 udp dport 67 accept\n"
      "\t\tudp sport 546 udp dport 547 accept\n"
      "\t\tip daddr 192.168.1.0/24 accept\n"
      "\t\tip6 daddr fd00:1::/64 accept\n"
      "\t\tip daddr 203.0.113.5 udp dport 51820 accept\n"
      "\t\tip6 daddr 2001:db8::7 udp dport 41641 accept\n"
      "\t\tip daddr 198.51.100.7 tcp dport 443 accept\n"
      "\t\tmeta l4proto tcp reject with tcp reset\n"
      "\t\treject with icmpx admin-prohibited\n";
  // Deleting a table that does not exist is an error that would fail the whole file, so the bare
  // declaration comes first and makes the delete work with or without an old table. The removal
  // text uses the same pair.
  EXPECT_EQ(*r,
            "table inet tavrin-lockdown\n"
            "delete table inet tavrin-lockdown\n"
            "table inet tavrin-lockdown {\n"
            "\tchain output {\n\t\ttype filter hook output priority filter; policy accept;\n" +
                body +
                "\t}\n"
                "\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n" +
                body + "\t}\n}\n");
  EXPECT_EQ(nftRemoval(), "table inet tavrin-lockdown\ndelete table inet tavrin-lockdown\n");
}

TEST(Lockdown, PfAnchorPassesTheSameListAndBlocksTheRest) {
  auto r = pfRules(sample());
  ASSERT_TRUE(r) << r.error().message();
  // In pf the last matching rule normally decides; "quick" makes the first one decide, so the
  // passes must stand before the final block.
  EXPECT_EQ(*r,
            "pass out quick on lo0 all\n"
            "pass out quick on { tv0 tv1 } all\n"
            "pass out quick inet to 169.254.0.0/16\n"
            "pass out quick inet6 to fe80::/10\n"
            "pass out quick inet to 224.0.0.0/24\n"
            "pass out quick inet6 to ff02::/16\n"
            "pass out quick inet to 255.255.255.255\n"
            "pass out quick inet proto udp from any port 68 to any port 67\n"
            "pass out quick inet6 proto udp from any port 546 to any port 547\n"
            "pass out quick inet to 192.168.1.0/24\n"
            "pass out quick inet6 to fd00:1::/64\n"
            "pass out quick inet proto udp to 203.0.113.5 port 51820\n"
            "pass out quick inet6 proto udp to 2001:db8::7 port 41641\n"
            "pass out quick inet proto tcp to 198.51.100.7 port 443\n"
            "block return out quick all\n");
  // With no tunnel up (the daemon starting, an exit unreachable) the block stands alone.
  auto bare = pfRules(Allowances{});
  ASSERT_TRUE(bare);
  // The loopback line says "on lo0", so "on {" could only come from the tunnel list.
  EXPECT_EQ(bare->find("on {"), std::string::npos);
  EXPECT_NE(bare->find("block return out quick all\n"), std::string::npos);
}

TEST(Lockdown, NamesAndAddressesThatCannotBeWrittenSafelyAreRefused) {
  struct Case {
    const char* what;
    Allowances a;
  };
  Allowances quote, option, longName, noPort, tooMany;
  // Inside an nft string the quote would close the interface name, and the rest would be read as
  // rules.
  quote.tunnels = {"tv0\" accept; drop"};
  option.tunnels = {"-tv0"};
  // 17 characters, where Linux allows an interface name at most 15.
  longName.tunnels = {"a-very-long-name0"};
  noPort.peers = {IPPort{IP::v4(203, 0, 113, 5), 0}};
  // One valid endpoint repeated 5000 times: each entry would pass alone, so it is the length of
  // the list that is refused.
  tooMany.peers.assign(5000, ep("203.0.113.5:51820"));
  for (const Case& c : {Case{"quote", quote}, Case{"option", option}, Case{"long", longName},
                        Case{"no port", noPort}, Case{"too many", tooMany}}) {
    EXPECT_FALSE(nftRuleset(c.a)) << c.what;
    EXPECT_FALSE(pfRules(c.a)) << c.what;
  }
  // The second argument also ends up in the rule text: this one would finish its line early and
  // start another rule, a pass.
  EXPECT_FALSE(pfRules(Allowances{}, "lo0 all\npass"));
}

TEST(Lockdown, PfEnableTokenIsReadFromPfctlsOutput) {
  // This token is above 9223372036854775807, the largest signed 64-bit number, so it has to be
  // read as unsigned.
  EXPECT_EQ(pfEnableToken("No ALTQ support in kernel\nALTQ related functions disabled\n"
                          "pf enabled\nToken : 16351295264787394457\n"),
            16351295264787394457u);
  EXPECT_EQ(pfEnableToken("pf enabled\n"), 0u);
  // Digits followed by something else count as no token: the result is 0, not 12.
  EXPECT_EQ(pfEnableToken("Token : 12x\n"), 0u);
  EXPECT_EQ(pfEnableToken(""), 0u);
}

// pf: the anchor is loaded from a file, pf enabled by reference, and exactly our reference
// given back, also one a killed run left in the token file.
TEST(Lockdown, PfTakesOneReferenceAndGivesBackExactlyItsOwn) {
  std::string dir = ::testing::TempDir() + "lockdown-pf-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string tokenFile = dir + "/pf-token";
  testing::FakeRunner run;
  // Just the enabling command gets scripted output; the load before it matches no rule and
  // succeeds silently.
  run.on("/sbin/pfctl -E", true, "No ALTQ support in kernel\npf enabled\nToken : 111\n");
  ASSERT_FALSE(applyPf(sample(), tokenFile));
  auto lines = run.take();
  ASSERT_EQ(lines.size(), 2u);
  // The end of the temporary file's name is not fixed, so only the start of the line is compared.
  EXPECT_EQ(lines[0].rfind("/sbin/pfctl -a com.apple/tavrin.lockdown -f /tmp/tavrin-rules-", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "/sbin/pfctl -E");
  EXPECT_EQ(*readFileAll(tokenFile), "111\n");

  {
    testing::FakeRunner again;  // a later run: a new reference, then the old one given back
    again.on("/sbin/pfctl -E", true, "pf enabled\nToken : 222\n");
    ASSERT_FALSE(applyPf(sample(), tokenFile));
    lines = again.take();
    ASSERT_EQ(lines.size(), 3u);
    // The old reference goes back only after the new one is taken. pf stops when its last
    // reference is released, so the other order could switch it off in between.
    EXPECT_EQ(lines[2], "/sbin/pfctl -X 111");
    EXPECT_EQ(*readFileAll(tokenFile), "222\n");

    // The token to release comes from the file, here 222. The rules are flushed first, and the
    // file goes as well, so the same token is not released again later.
    removePf(tokenFile);
    EXPECT_EQ(again.take(), (std::vector<std::string>{"/sbin/pfctl -a com.apple/tavrin.lockdown -F all",
                                                      "/sbin/pfctl -X 222"}));
    EXPECT_FALSE(std::filesystem::exists(tokenFile));
  }

  // Takes over from the first runner until the end of the test; being destroyed first, it then
  // puts that one back.
  testing::FakeRunner refused;
  refused.on("/sbin/pfctl -a", false, "pfctl: Syntax error in config file\n");
  Error e = applyPf(sample(), tokenFile);
  // The second "pfctl:" belongs to the program's own output, which is appended with its line break
  // trimmed.
  EXPECT_EQ(e.message(), "cannot put the lockdown in place: pfctl: pfctl: Syntax error in config file");
  EXPECT_EQ(refused.take().size(), 1u) << "pf is not enabled for rules that did not load";
  std::filesystem::remove_all(dir);
}

TEST(Lockdown, NftTableGoesInAndOutInOneTransactionEach) {
  // The path is empty where nft is not installed, and the expected command lines are built from
  // it.
  if (linuxnet::nftPath().empty()) GTEST_SKIP() << "no nft on this machine";
  testing::FakeRunner run;
  ASSERT_FALSE(applyNft(sample()));
  removeNft();
  auto lines = run.take();
  ASSERT_EQ(lines.size(), 2u);
  // Removal goes through a rules file too, not a plain delete command: nft applies a file as a
  // whole or not at all.
  for (const std::string& l : lines)
    EXPECT_EQ(l.rfind(linuxnet::nftPath() + " -f /tmp/tavrin-rules-", 0), 0u) << l;
  // Added after the two good calls, this rule matches every nft command line from here on.
  run.on(linuxnet::nftPath(), false, "Error: Could not process rule: No such file or directory\n");
  EXPECT_EQ(applyNft(sample()).message(),
            "cannot put the lockdown in place: nft: Error: Could not process rule: No such file or directory");
}

}  // namespace
}  // namespace tavrin::lockdown
