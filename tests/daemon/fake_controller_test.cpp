// The fake controller's own behaviour, which other tests build on: joins,
// derived peer lists, removal, and the program scripted over HTTP.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "daemon/controller.h"
#include "daemon/replies.h"
#include "store/state.h"
#include "support/fake_controller.h"
#include "support/process.h"

namespace tavrin {
namespace {

using testing::FakeController;
using testing::FakeDevice;
using testing::FakeNetwork;

constexpr const char* kNet = "0123456789abcdef";

// Only the controller URL and the token are filled in; the other Network fields keep their
// defaults, since these tests call ctl directly and run no daemon.
Network at(const std::string& url, const std::string& token = "") {
  Network n;
  n.Controller = url;
  n.Token = Secret(token);
  return n;
}

// Only the second half of the generated pair is kept, because it serves purely as the device's
// identity and no tunnel is made with it. The token stays empty until join() fills it in.
struct Device {
  std::string key = genKeypair()->second;
  std::string token;
};

// The join itself is sent with "session" as its token. The token found in the reply is then
// written into d, so a later sync() with the same Device speaks as that member. The full reply is
// returned for the caller to check the status, which this helper does not look at.
CtlReply join(const std::string& url, Device& d, const std::string& name, int port) {
  Json body = {{"listen_port", port}, {"name", name}, {"network_id", kNet}, {"os", "linux"}, {"public_key", d.key}};
  CtlReply r = ctl(at(url), "POST", "/api/v1/join", &body, "session");
  d.token = decodeJoinReply(r.reply).Token.reveal();
  return r;
}

// Speaks for the device through d.token alone; the body names no network and no key. The lan and
// port given here become the endpoint that other members are told, unless the test overrides it.
CtlReply sync(const std::string& url, const Device& d, const std::string& lan, int port) {
  Json body = {{"exit_offered", false}, {"lan_ip", lan},         {"listen_port", port},
               {"os", "linux"},         {"proxy_offered", false}, {"version", "0.1.0"}};
  return ctl(at(url), "POST", "/api/v1/sync", &body, d.token);
}

TEST(FakeController, MembersSeeEachOther) {
  auto fc = FakeController::start();
  ASSERT_TRUE(fc.ok());
  FakeNetwork net;
  net.name = "office";
  net.cidr = "10.40.0.0/16";
  net.sync = {{"interval", 5}};
  (*fc)->setNetwork(kNet, net);

  Device a, b;
  CtlReply ja = join((*fc)->url(), a, "alpha", 51820);
  EXPECT_EQ(ja.status, 200);
  // a.token was read from this same reply, so the comparison fixes the reply's shape rather than
  // the token's value. That tokens differ between devices is checked separately below.
  EXPECT_EQ(ja.reply, Json({{"token", a.token}, {"authorized", true}, {"network", {{"name", "office"}}}}));
  ASSERT_EQ(join((*fc)->url(), b, "beta", 51821).status, 200);
  EXPECT_NE(a.token, b.token);

  CtlReply sa = sync((*fc)->url(), a, "192.168.1.10", 51820);
  ASSERT_EQ(sa.status, 200);
  SyncReply ra = decodeSyncReply(sa.reply);
  EXPECT_EQ(ra.IP, "10.40.0.1");
  EXPECT_EQ(ra.Prefix, 16);
  EXPECT_EQ(ra.Interval, 5);
  EXPECT_EQ(sa.reply["network"], Json({{"name", "office"}, {"cidr", "10.40.0.0/16"}}));
  ASSERT_EQ(sa.reply["peers"].size(), 1u);
  Json pb = sa.reply["peers"][0];
  EXPECT_EQ(pb["public_key"], b.key);
  EXPECT_EQ(pb["ip"], "10.40.0.2");
  EXPECT_EQ(pb["endpoint"], "");  // beta has not synced yet
  EXPECT_EQ(pb["online"], false);
  EXPECT_EQ(pb["device_id"], deviceID(b.key));

  CtlReply sb = sync((*fc)->url(), b, "192.168.1.11", 51821);
  ASSERT_EQ(sb.reply["peers"].size(), 1u);
  EXPECT_EQ(sb.reply["peers"][0]["endpoint"], "192.168.1.10:51820");
  EXPECT_EQ(sb.reply["peers"][0]["name"], "alpha");

  // Per-device adjustments: beta is the exit and announces another endpoint.
  (*fc)->setDevice(kNet, b.key, FakeDevice{{}, "", {{"exit_node", true}}, {{"endpoint", "198.51.100.7:4000"}}});
  sa = sync((*fc)->url(), a, "192.168.1.10", 51820);
  EXPECT_EQ(sa.reply["peers"][0]["endpoint"], "198.51.100.7:4000");
  EXPECT_EQ(sa.reply["peers"][0]["exit_node"], true);
  EXPECT_EQ(sa.reply["peers"][0]["online"], true);
  // exit_node was set once for beta, yet it shows both in alpha's peer entry and in beta's own
  // reply.
  EXPECT_EQ(decodeSyncReply(sync((*fc)->url(), b, "192.168.1.11", 51821).reply).ExitNode, true);

  // An unadmitted device learns nothing and is nobody's peer.
  (*fc)->setDevice(kNet, b.key, FakeDevice{false, "", {}, {}});
  // The whole reply is compared, so an added "ip" or "peers" key would fail here too.
  EXPECT_EQ(sync((*fc)->url(), b, "192.168.1.11", 51821).reply,
            Json({{"authorized", false}, {"network", {{"name", "office"}, {"cidr", "10.40.0.0/16"}}}, {"interval", 5}}));
  EXPECT_TRUE(sync((*fc)->url(), a, "192.168.1.10", 51820).reply["peers"].empty());

  // Joining again keeps the address and token; removal and leave make the token unknown.
  Device again{a.key, ""};
  join((*fc)->url(), again, "alpha", 51820);
  // The second Device starts with an empty token and shares only the public key, so the key is
  // what identifies a returning member.
  EXPECT_EQ(again.token, a.token);
  (*fc)->removeMember(kNet, a.key);
  EXPECT_EQ(sync((*fc)->url(), a, "", 51820).status, 401);
  // Beta is still unadmitted at this point, but its token is known, so leave answers 200; only
  // afterwards does the token get 401.
  EXPECT_EQ(ctl(at((*fc)->url()), "POST", "/api/v1/leave", nullptr, b.token).status, 200);
  EXPECT_EQ(sync((*fc)->url(), b, "", 51821).status, 401);

  auto syncs = (*fc)->requests("/api/v1/sync");
  ASSERT_FALSE(syncs.empty());
  // The sync body carries no network id, so the recorded one has to come from the token.
  EXPECT_EQ(syncs[0].network, kNet);
}

TEST(FakeControllerProgram, ScriptedOverHTTP) {
  testing::TempDir dir;
  testing::Background prog(TAVRIN_FAKE_CONTROLLER, {"--url-file", dir / "url"}, {}, dir / "out", dir / "err");
  std::string url;
  // The program runs as a separate process and announces its URL through the file, so the test
  // polls until there is text in it. The assertion also protects the pop_back below, which needs a
  // non-empty string.
  ASSERT_TRUE(testing::eventually([&] {
    url = testing::readFile(dir / "url");
    return !url.empty();
  })) << testing::readFile(dir / "err");
  url.pop_back();  // line feed
  Network control = at(url);

  Json net = {{"id", kNet}, {"name", "lab"}, {"cidr", "10.5.0.0/24"}, {"sync", {{"default_exit", "abc"}}}};
  EXPECT_EQ(ctl(control, "POST", "/_control/network", &net, "").reply, Json({{"ok", true}}));
  Device d;
  CtlReply j = join(url, d, "gamma", 51830);
  EXPECT_EQ(j.reply["network"]["name"], "lab");
  CtlReply s = sync(url, d, "192.168.7.7", 51830);
  EXPECT_EQ(decodeSyncReply(s.reply).IP, "10.5.0.1");
  EXPECT_EQ(decodeSyncReply(s.reply).DefaultExit, "abc");

  Json rule = {{"path", "/api/v1/sync"}, {"status", 403}, {"json", {{"error", "device blocked"}}}, {"times", 1}};
  ctl(control, "POST", "/_control/rule", &rule, "");
  s = sync(url, d, "192.168.7.7", 51830);
  EXPECT_EQ(s.status, 403);
  EXPECT_EQ(errorText(s.reply), "device blocked");
  EXPECT_EQ(sync(url, d, "192.168.7.7", 51830).status, 200);  // the rule answered once

  CtlReply log = ctl(control, "GET", "/_control/requests?path=/api/v1/sync", nullptr, "");
  // Three syncs were sent: the first, the one answered 403 by the rule, and the one after it.
  // Requests answered by a rule are logged as well.
  ASSERT_EQ(log.reply["requests"].size(), 3u);
  // The log keeps each body as text, so it has to be parsed a second time.
  Json first = Json::parse(log.reply["requests"][0]["body"].get<std::string>());
  EXPECT_EQ(first["lan_ip"], "192.168.7.7");
  EXPECT_EQ(log.reply["requests"][0]["network"], kNet);
  CtlReply members = ctl(control, "GET", "/_control/members?network=" + std::string(kNet), nullptr, "");
  ASSERT_EQ(members.reply["members"].size(), 1u);
  EXPECT_EQ(members.reply["members"][0]["lan_ip"], "192.168.7.7");
  EXPECT_EQ(members.reply["members"][0]["token"], d.token);

  prog.signal(SIGTERM);
  EXPECT_EQ(prog.wait(), 0);
}

}  // namespace
}  // namespace tavrin
