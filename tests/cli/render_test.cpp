// The text the commands print from a daemon's reply.
#include <gtest/gtest.h>

#include <ctime>

#include "cli/fake_daemon.h"
#include "cli/render.h"
#include "util/json.h"

using namespace tavrin;
using namespace tavrin::testing;

// Sizes are rounded half to even below the terabyte range, so 1.5 KB and 2.5 KB both print as 2KB.
// The unit is picked before rounding, which is why 1048575 bytes read 1024KB and not 1MB.
// Terabytes keep one decimal.
TEST(Render, BytesAndAges) {
  struct B {
    double v;
    const char* want;
  } bytes[] = {{0, "0B"},         {1023, "1023B"},       {1024, "1KB"},          {1536, "2KB"},
               {2560, "2KB"},     {1048575, "1024KB"},   {1048576, "1MB"},       {1099511627776.0, "1.0TB"},
               {1649267441664.0, "1.5TB"}, {3.5 * 1024 * 1024 * 1024, "4GB"}};
  for (const auto& b : bytes) EXPECT_EQ(bytesH(b.v), b.want) << b.v;
  // Ages are cut down to whole units: 3599 seconds are 59 minutes. No hours appear at 7200
  // seconds, a timestamp of 0 prints a dash, and one in the future gives negative seconds.
  int64_t now = time(nullptr);
  EXPECT_EQ(ago(0), "-");
  EXPECT_EQ(ago(now - 59), "59s ago");
  EXPECT_EQ(ago(now - 60), "1m ago");
  EXPECT_EQ(ago(now - 3599), "59m ago");
  EXPECT_EQ(ago(now - 7200), "120m ago");
  EXPECT_EQ(ago(now + 5), "-5s ago");
}

// Width is counted in characters, not bytes: ääää is eight bytes in UTF-8 but four columns wide,
// so A is followed by three spaces of padding and two of gap. The last column gets no padding.
TEST(Render, TableWidthsCountCharacters) {
  Table t;
  t.row({"A", "BB", "last"});
  t.row({"ääää", "", "x"});
  EXPECT_EQ(t.render(), "A     BB  last\nääää      x\n");
}

namespace {

std::string statusReply() {
  int64_t now = time(nullptr);
  Json nets = Json::array();
  auto net = [](std::string id, std::string name, Json extra) {
    Json n = {{"id", id}, {"name", name}, {"status", "OK"}, {"ip", "10.9.0.5"}, {"peers", Json::array()}};
    // Fields in extra replace the defaults, which is how home gets its peer list and proxied gets
    // a null address.
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
  };
  // 630 seconds is ten and a half minutes, so the row still reads 10m ago if up to 29 seconds pass
  // before it is formatted.
  nets.push_back(net("aaaaaaaaaaaaaaaa", "home", {{"exit_via", "auto"}, {"exit_state", "active"},
      {"peers", {{{"name", "laptop"}, {"ip", "10.9.0.6"}, {"online", true}, {"direct", true},
                  {"last_handshake", now - 630}, {"rx", 12 * 1024}, {"tx", 3 * 1048576}},
                 {{"name", "phone"}, {"ip", "10.9.0.7"}, {"online", false}, {"direct", false},
                  {"last_handshake", 0}, {"rx", 0}, {"tx", 0}}}}}));
  // This network has both a chosen exit and an offer; the expected row shows the offer alone, so
  // the offer takes precedence.
  nets.push_back(net("bbbbbbbbbbbbbbbb", "wörk", {{"exit_via", "abcdef0123"}, {"exit_state", "waiting"},
                                                  {"exit_offer_state", "serving"}}));
  nets.push_back(net("cccccccccccccccc", "proxied", {{"mode", "proxy"}, {"proxy_addr", "127.0.0.1:18080"},
                                                     {"proxy_via", "dddddddddd"}, {"proxy_state", "active"},
                                                     {"proxy_offer_state", "waiting"}, {"ip", nullptr}}));
  return encodeJSON(Json{{"version", "0.1.0"}, {"online", true}, {"device_id", "0123456789"}, {"networks", nets}});
}

}  // namespace

TEST(Render, StatusNetworksAndPeers) {
  FakeDaemon d;
  d.replyBody = statusReply();
  auto r = runTavrin({"status"}, d.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "tavrin 0.1.0: online, device 0123456789, 3 network(s)\n"
            "NETWORK ID        NAME     STATUS  IP        INTERNET\n"
            "aaaaaaaaaaaaaaaa  home     OK      10.9.0.5  follow network (active)\n"
            "bbbbbbbbbbbbbbbb  wörk     OK      10.9.0.5  offering: serving\n"
            "cccccccccccccccc  proxied  OK      <nil>     proxy 127.0.0.1:18080, no adapter via dddddddddd (active); proxy exit: waiting\n");
  // networks prints the same table without the summary line, so the expected text is the status
  // output from just after its first newline.
  EXPECT_EQ(runTavrin({"networks"}, d.env()).out, r.out.substr(r.out.find('\n') + 1));

  // Networks without peers add no row, and a last_handshake of 0 prints as a dash.
  r = runTavrin({"peers"}, d.env());
  EXPECT_EQ(r.out,
            "NETWORK  NAME    IP        ONLINE  TUNNEL  LAST HANDSHAKE  RX/TX\n"
            "home     laptop  10.9.0.6  true    UP      10m ago         12KB/3MB\n"
            "home     phone   10.9.0.7  false   -       -               0B/0B\n");
  // The filter is case-sensitive: the upper-case form of home's ID matches nothing, and the header
  // is still printed.
  EXPECT_EQ(runTavrin({"peers", "AAAAAAAAAAAAAAAA"}, d.env()).out,
            "NETWORK  NAME  IP  ONLINE  TUNNEL  LAST HANDSHAKE  RX/TX\n");
  // After the command word, -j is no longer an option but a network filter, which matches nothing
  // here.
  EXPECT_EQ(runTavrin({"peers", "-j"}, d.env()).out,
            "NETWORK  NAME  IP  ONLINE  TUNNEL  LAST HANDSHAKE  RX/TX\n");
  // With -j the whole reply, unfiltered.
  auto j = runTavrin({"-j", "peers", "nothing"}, d.env());
  auto parsed = parseJSON(j.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["networks"].size(), 3u);
  EXPECT_EQ(runTavrin({"info"}, d.env()).out, "200 info 0123456789 0.1.0 ONLINE\n");

  // The header is printed even with no networks, each column as wide as its title. The body has no
  // online field, and status still reports online.
  d.replyBody = R"({"version":"0.1.0","device_id":"x","networks":[]})";
  EXPECT_EQ(runTavrin({"status"}, d.env()).out,
            "tavrin 0.1.0: online, device x, 0 network(s)\nNETWORK ID  NAME  STATUS  IP  INTERNET\n");
}

// Under lockdown the INTERNET column says the exit carries the traffic, or that nothing goes out
// and why; without an exit chosen, or with lockdown off, it reads as before.
TEST(Render, InternetUnderLockdown) {
  // Under lockdown an empty exit_state reads as unavailable, while an empty exit_via stays direct.
  // The string "yes" does not count as lockdown being on.
  struct Case {
    Json fields;
    std::string want;
  } cases[] = {
      {{{"exit_via", "f87b1f6b2c"}, {"exit_state", "active"}, {"lockdown", true}}, "via f87b1f6b2c (active, lockdown)"},
      {{{"exit_via", "auto"}, {"exit_state", "active"}, {"lockdown", true}}, "follow network (active, lockdown)"},
      {{{"exit_via", "f87b1f6b2c"}, {"exit_state", "unavailable"}, {"lockdown", true}}, "blocked (lockdown): exit unavailable"},
      {{{"exit_via", "f87b1f6b2c"}, {"exit_state", "waiting"}, {"lockdown", true}}, "blocked (lockdown): exit waiting"},
      {{{"exit_via", "auto"}, {"exit_state", ""}, {"lockdown", true}}, "blocked (lockdown): exit unavailable"},
      {{{"exit_via", ""}, {"exit_state", ""}, {"lockdown", true}}, "direct"},
      {{{"exit_via", "f87b1f6b2c"}, {"exit_state", "waiting"}, {"lockdown", false}}, "via f87b1f6b2c (waiting)"},
      {{{"exit_via", "f87b1f6b2c"}, {"exit_state", "waiting"}, {"lockdown", "yes"}}, "via f87b1f6b2c (waiting)"},
  };
  FakeDaemon d;
  for (const auto& c : cases) {
    Json n = {{"id", "aaaaaaaaaaaaaaaa"}, {"name", "home"}, {"status", "OK"}, {"ip", "10.9.0.5"}};
    for (auto& [k, v] : c.fields.items()) n[k] = v;
    d.replyBody = encodeJSON(Json{{"networks", Json::array({n})}});
    std::string out = runTavrin({"networks"}, d.env()).out;
    std::string row = out.substr(out.find('\n') + 1);
    // The address is 8 characters and fills its column, and a gap of 2 follows, so the INTERNET
    // text begins 10 past its start. A different address length needs a different offset.
    EXPECT_EQ(row.substr(row.find("10.9.0.5") + 10), c.want + "\n") << c.fields.dump();
  }
}

// Outside join the replies are empty objects, so the wording is built from the arguments: words
// such as AUTO match regardless of case, and a device ID is printed in lower case. For join,
// "connected" needs authorized to be true; null and a missing field both read as waiting.
TEST(Render, ConfirmationLines) {
  FakeDaemon d;
  struct Case {
    std::vector<std::string> args;
    std::string reply, want;
  } cases[] = {
      {{"join", "0123456789abcdef"}, R"({"ok":true,"name":"lab","authorized":true})", "200 join OK: connected to lab\n"},
      {{"join", "0123456789abcdef"}, R"({"ok":true,"name":"lab","authorized":null})",
       "200 join OK: waiting for an administrator to authorise this device in the dashboard (lab)\n"},
      {{"join", "0123456789abcdef"}, R"({"ok":true})",
       "200 join OK: waiting for an administrator to authorise this device in the dashboard (<nil>)\n"},
      {{"leave", "x"}, "{}", "200 leave OK\n"},
      {{"use-exit", "x", "Direct"}, "{}", "200 internet: direct\n"},
      {{"use-exit", "x", "AUTO"}, "{}", "200 internet: following the network's choice\n"},
      {{"use-exit", "x", "ABCdef0123"}, "{}", "200 internet: via abcdef0123 (takes effect within a few seconds)\n"},
      {{"exit-node", "x", "on"}, "{}", "200 offering this device as an internet exit. The network owner must approve it in the dashboard.\n"},
      {{"exit-node", "x", "off"}, "{}", "200 no longer offering internet\n"},
      {{"lockdown", "x", "on"}, "{}", "200 lockdown on: while an exit is chosen, internet traffic goes through it or nowhere\n"},
      {{"lockdown", "x", "off"}, "{}", "200 lockdown off\n"},
      {{"proxy-mode", "x", "on"}, "{}", "200 proxy mode on: no network adapter. Point apps at the proxy address shown by 'tavrin status'.\n"},
      {{"proxy-mode", "x", "off"}, "{}", "200 proxy mode off: back to the normal adapter\n"},
      {{"proxy-exit", "x", "DIRECT"}, "{}", "200 browsing via direct (takes effect within a few seconds)\n"},
      {{"proxy-exit", "x", "off"}, "{}", "200 no proxy exit chosen\n"},
      {{"proxy-node", "x", "on"}, "{}", "200 offering this device as a proxy exit. The network owner must approve it in the dashboard.\n"},
      {{"proxy-node", "x", "off"}, "{}", "200 no longer offering a proxy exit\n"},
  };
  for (const auto& c : cases) {
    d.replyBody = c.reply;
    auto r = runTavrin(c.args, d.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    // -j prints the reply unchanged.
    auto j = runTavrin([&] { auto a = c.args; a.insert(a.begin(), "-j"); return a; }(), d.env());
    // The comparison is with the reply decoded and encoded again in the printed style, plus a
    // newline, not with its raw bytes. The unchecked dereference relies on each reply in the table
    // being valid JSON.
    EXPECT_EQ(j.out, encodeJSON(toGeneric(*parseJSON(c.reply)), JsonStyle{.indent = true, .numbersAsFloat = true}) + "\n");
  }
}
