// The controller's replies decoded into records: what each kind of field reads from each kind
// of value, which peers a reply keeps, and the configuration a granted reply describes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "daemon/replies.h"

namespace tavrin {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
const char* kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Replies are read from the generic map ctl hands over, parsed as ctl parses them.
Json parsed(const std::string& text) {
  auto v = parseFirstGeneric(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : Json::object();
}

// One value in every member: each field takes only its own type, and anything else (missing,
// null, another type) leaves it at its default.
TEST(Replies, EachFieldReadsOnlyItsType) {
  struct Case {
    const char* value;
    const char* text;
    int64_t number;  // what "interval" reads (default 0)
    int64_t prefix;  // what "prefix" reads (default 24)
    bool flag;
    bool object;
  } cases[] = {
      {R"("hi")", "hi", 0, 24, false, false},
      {"7.9", "", 7, 7, false, false},
      {"-7.9", "", -7, -7, false, false},
      {"0", "", 0, 0, false, false},
      {"1e30", "", kMax, kMax, false, false},
      {"-1e30", "", kMin, kMin, false, false},
      {"9007199254740993", "", 9007199254740992, 9007199254740992, false, false},  // read as a 64-bit float
      {"18446744073709551615", "", kMax, kMax, false, false},
      {R"("5")", "5", 0, 24, false, false},
      {"true", "", 0, 24, true, false},
      {"false", "", 0, 24, false, false},
      {"null", "", 0, 24, false, false},
      {R"({"a":1})", "", 0, 24, false, true},
      {"[1,2]", "", 0, 24, false, false},
  };
  const char* keys[] = {"authorized", "interval", "network", "ip",    "prefix",
                        "exit_node",  "default_exit", "proxy_serve", "peers", "token"};
  for (const auto& c : cases) {
    std::string text = "{";
    for (const char* k : keys) text += std::string(text.size() > 1 ? "," : "") + "\"" + k + "\":" + c.value;
    text += "}";
    Json reply = parsed(text);
    SyncReply s = decodeSyncReply(reply);
    EXPECT_EQ(s.IP, c.text) << c.value;
    EXPECT_EQ(s.DefaultExit, c.text) << c.value;
    EXPECT_EQ(s.Interval, c.number) << c.value;
    EXPECT_EQ(s.Prefix, c.prefix) << c.value;
    EXPECT_EQ(s.Authorized, c.flag) << c.value;
    EXPECT_EQ(s.ExitNode, c.flag) << c.value;
    EXPECT_EQ(s.ProxyServe, c.flag) << c.value;
    EXPECT_EQ(bool(s.Network), c.object) << c.value;
    if (s.Network) {
      EXPECT_EQ(s.Network->Name + s.Network->CIDR, "") << c.value;
    }
    EXPECT_TRUE(s.Peers.empty()) << c.value;

    JoinReply j = decodeJoinReply(reply);
    EXPECT_EQ(j.Token.reveal(), c.text) << c.value;
    EXPECT_EQ(bool(j.Network), c.object) << c.value;
  }
}

TEST(Replies, WholeReplies) {
  // Not an object: every field at its default.
  for (const char* text : {"[1]", R"("authorized")", "7", "null"}) {
    SyncReply s = decodeSyncReply(parsed(text));
    EXPECT_FALSE(s.Authorized) << text;
    EXPECT_EQ(s.Prefix, 24) << text;
    EXPECT_FALSE(s.Network) << text;
    EXPECT_TRUE(decodeJoinReply(parsed(text)).Token.empty()) << text;
  }
  // Keys match only as written; of a key written twice, the last stands.
  SyncReply s = decodeSyncReply(parsed(R"({"Authorized":true,"IP":"10.9.0.5","ip":"a","ip":"b","Peers":[{}]})"));
  EXPECT_FALSE(s.Authorized);
  EXPECT_EQ(s.IP, "b");
  // The nested network and the join's.
  s = decodeSyncReply(parsed(R"({"network":{"name":"lab","cidr":"10.9.0.0/16","Name":"x"},"authorized":true})"));
  ASSERT_TRUE(s.Network);
  EXPECT_EQ(s.Network->Name, "lab");
  EXPECT_EQ(s.Network->CIDR, "10.9.0.0/16");
  EXPECT_TRUE(s.Authorized);
  JoinReply j = decodeJoinReply(parsed(R"({"token":"t0k","network":{"name":7,"cidr":"10.9.0.0/16"},"authorized":true})"));
  EXPECT_EQ(j.Token.reveal(), "t0k");
  ASSERT_TRUE(j.Network);
  EXPECT_EQ(j.Network->Name, "");
}

// A peer is kept while it is read only with a usable key, IPv4 address and endpoint; its range
// is checked with the configuration. Elements that are not objects are skipped.
TEST(Replies, PeersKeptAsRead) {
  std::string key = kKey;
  auto peer = [&](const std::string& k, const std::string& ip, const std::string& ep, const std::string& more = "") {
    return R"({"public_key":")" + k + R"(","ip":")" + ip + R"(","endpoint":")" + ep + "\"" + more + "}";
  };
  struct Case {
    std::string item;
    bool kept;
  } cases[] = {
      {peer(key, "10.9.0.7", ""), true},
      {peer(key, "10.8.0.7", "192.0.2.1:51820"), true},  // outside the range: dropped later
      {peer("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "10.9.0.7", ""), false},
      {peer(key, "fd00::7", ""), false},
      {peer(key, "10.9.0.7", "192.0.2.1:0"), false},
      {peer(key, "10.9.0.7", "0.0.0.0:51820"), false},
      {peer(key, "10.9.0.7", "224.0.0.1:51820"), false},
      {R"({"Public_Key":")" + key + R"(","ip":"10.9.0.7"})", false},
      {R"({"public_key":7,"ip":"10.9.0.7"})", false},
      {R"({"public_key":")" + key + R"(","ip":"10.9.0.7","endpoint":5})", true},  // no endpoint
      {"{}", false},
      {"[]", false},
      {R"("peer")", false},
      {"null", false},
      {"3", false},
  };
  for (const auto& c : cases) {
    SyncReply s = decodeSyncReply(parsed(R"({"peers":[)" + c.item + "]}"));
    EXPECT_EQ(s.Peers.size(), c.kept ? 1u : 0u) << c.item;
  }

  // Every field of a kept peer, wrong types reading as their defaults and texts cleaned.
  std::string name(100, 'n');
  name[3] = '\n';
  SyncReply s = decodeSyncReply(Json{
      {"peers",
       {Json{{"public_key", kKey}, {"ip", "10.9.0.8"}, {"endpoint", "[2001:db8::1]:51820"}, {"name", name},
             {"online", "yes"}, {"device_id", "abcdef0123"}, {"exit_node", true}, {"proxy", true},
             {"os", "linux\u2028 with a very long operating system name"}},
        Json{{"public_key", kKey}, {"ip", "10.9.0.9"}, {"name", 5}, {"online", true}, {"exit_node", 1}}}}});
  ASSERT_EQ(s.Peers.size(), 2u);
  const ReplyPeer& a = s.Peers[0];
  EXPECT_EQ(a.Name, std::string(64, 'n'));
  EXPECT_EQ(a.PublicKey, kKey);
  EXPECT_EQ(a.Endpoint, "[2001:db8::1]:51820");
  EXPECT_FALSE(a.Online);
  EXPECT_EQ(a.DeviceID, "abcdef0123");
  EXPECT_TRUE(a.ExitNode);
  EXPECT_TRUE(a.Proxy);
  EXPECT_EQ(a.OS, "linux with a very long operating");
  const ReplyPeer& b = s.Peers[1];
  EXPECT_EQ(b.IP, "10.9.0.9");
  EXPECT_EQ(b.Name, "");
  EXPECT_TRUE(b.Online);
  EXPECT_FALSE(b.ExitNode);
  EXPECT_EQ(b.Endpoint, "");
}

// No count limit of its own: a list is read whole, as far as the reply's 1 MiB carries it (about
// 12,000 usable peers, or 350,000 empty objects), and junk elements cost nothing once read.
TEST(Replies, LongPeerLists) {
  const size_t kPeers = 12000;
  Json many = Json::array();
  for (size_t i = 0; i < kPeers; ++i)
    many.push_back({{"public_key", kKey}, {"ip", "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)}});
  ASSERT_LT(encodeJSON(Json{{"peers", many}}).size(), size_t(1) << 20);
  SyncReply s = decodeSyncReply(Json{{"peers", std::move(many)}});
  ASSERT_EQ(s.Peers.size(), kPeers);
  EXPECT_EQ(s.Peers.back().IP, "10.9.47.250");

  Json junk = Json::array();
  for (size_t i = 0; i < (size_t(1) << 20) / 3; ++i) junk.push_back(Json::object());
  EXPECT_TRUE(decodeSyncReply(Json{{"peers", std::move(junk)}}).Peers.empty());
}

TEST(Replies, MeshConfig) {
  const std::string peers = R"("peers":[{"public_key":")" + std::string(kKey) +
                            R"(","ip":"10.9.0.6","name":"a"},{"public_key":")" + std::string(kKey) +
                            R"(","ip":"10.8.0.6"},{"public_key":")" + std::string(kKey) + R"(","ip":"10.9.0.7"}])";
  struct Case {
    std::string cidr;
    std::string reply;
    bool ok;
  } cases[] = {
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":16})", true},
      {"10.9.0.0/16", R"({"ip":"10.9.0.5"})", true},  // prefix 24
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":"16"})", true},
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":8})", true},
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":30.9})", true},
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":31})", false},
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":7})", false},
      {"10.9.0.0/16", R"({"ip":"10.9.0.5","prefix":1e300})", false},
      {"10.9.0.0/16", R"({"ip":"10.10.0.5"})", false},
      {"10.9.0.0/16", R"({"ip":"::ffff:10.9.0.5"})", false},
      {"10.9.0.0/16", R"({"ip":"10.9.0.05"})", false},
      {"10.9.0.0/16", R"({"ip":7})", false},
      {"10.9.0.0/16", R"({})", false},
      {"fd00::/64", R"({"ip":"10.9.0.5"})", false},
      {"", R"({"ip":"10.9.0.5"})", false},
      {"10.9.0.0", R"({"ip":"10.9.0.5"})", false},
  };
  for (const auto& c : cases) {
    auto conf = meshConfig(decodeSyncReply(parsed(c.reply)), c.cidr);
    EXPECT_EQ(conf.has_value(), c.ok) << c.cidr << " " << c.reply;
  }

  SyncReply s = decodeSyncReply(parsed(R"({"authorized":true,"ip":"10.9.0.5","prefix":16,"exit_node":true,)"
                                       R"("default_exit":"abcdef0123","proxy_serve":true,)" + peers + "}"));
  auto conf = meshConfig(s, "10.9.0.0/16");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->IP, "10.9.0.5");
  EXPECT_EQ(conf->Prefix, 16);
  EXPECT_EQ(conf->CIDR, "10.9.0.0/16");
  EXPECT_TRUE(conf->ExitServe);
  EXPECT_EQ(conf->DefaultExit, "abcdef0123");
  EXPECT_TRUE(conf->ProxyServe);
  ASSERT_EQ(conf->Peers.size(), 2u);  // the one outside the range is left out
  EXPECT_EQ(conf->Peers[0].IP, "10.9.0.6");
  EXPECT_EQ(conf->Peers[0].Name, "a");
  EXPECT_EQ(conf->Peers[1].IP, "10.9.0.7");
  EXPECT_FALSE(conf->Peers[1].AllowDefault);
}

}  // namespace
}  // namespace tavrin
