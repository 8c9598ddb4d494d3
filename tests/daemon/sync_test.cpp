// syncOne and the loop against a scripted controller and a recording engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "daemon/sync.h"
#include "daemon/fake_engine.h"
#include "daemon/locked_daemon.h"
#include "raw_server.h"
#include "http/server.h"
#include "support/process.h"
#include "support/small_stack.h"
#include "util/json.h"

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const char* kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Answers /api/v1/sync with the programmed status and body; records bodies.
struct Controller {
  std::mutex mu;
  int status = 200;
  std::string body;
  std::vector<std::string> seen;
  std::vector<std::string> auth;
  std::string url;
  std::unique_ptr<http::Server> server;

  Controller() {
    auto ln = http::listen("127.0.0.1:0");
    url = "http://" + (*ln)->addr().text;
    server = std::make_unique<http::Server>(*ln, [this](http::Request& r, http::Response& w) {
      std::string b = r.readBody(1 << 20);
      std::lock_guard lk(mu);
      seen.push_back(r.path() + " " + b);
      auth.push_back(r.header("Authorization"));
      w.status = status;
      w.body = body;
    });
    (void)server->start();
  }
  void reply(int st, std::string b) {
    std::lock_guard lk(mu);
    status = st;
    body = std::move(b);
  }
};

std::string config(const std::string& extra = "") {
  return R"({"authorized":true,"interval":5,"network":{"name":"lab","cidr":"10.9.0.0/16"},"ip":"10.9.0.5","prefix":16,)"
         R"("peers":[{"name":"a","public_key":")" + std::string(kKeyA) + R"(","ip":"10.9.0.6","endpoint":"192.0.2.6:51820","online":true,"device_id":"aaaaaaaaaa","exit_node":true}])" +
         extra + "}";
}

struct Fixture {
  TempDir dir;
  Controller ctl;
  Daemon d;
  FakeEngine* eng;
  Network* n;

  Fixture() {
    setenv("TAVRIN_STATE", dir.path().c_str(), 1);
    auto e = std::make_unique<FakeEngine>();
    eng = e.get();
    auto net = std::make_unique<Network>();
    net->ID = "0123456789abcdef";
    net->Controller = ctl.url;
    net->Token = Secret(std::string("net-token"));
    net->ListenPort = 51820;
    n = net.get();
    MutexLock lk(d.mu);
    d.eng = std::move(e);
    d.store.identity.PublicKey = "self";
    d.store.append(std::move(net));
  }
  ~Fixture() { unsetenv("TAVRIN_STATE"); }
  // One sync of the network, under the daemon's lock as the loop runs it.
  NetStatus& sync() {
    MutexLock lk(d.mu);
    syncOne(d, *n);
    return *d.stat.at("0123456789abcdef");
  }
  // The daemon's records, read under its lock.
  size_t networks() {
    MutexLock lk(d.mu);
    return d.store.networks.size();
  }
  bool isGone(const std::string& id) {
    MutexLock lk(d.mu);
    return d.gone && d.gone->count(id) > 0;
  }
  std::shared_ptr<NetStatus> goneStatus(const std::string& id) {
    MutexLock lk(d.mu);
    return d.gone ? d.gone->at(id) : nullptr;
  }
  size_t statusCount(const std::string& id) { return lockedCount(d, &Daemon::stat, id); }
  std::shared_ptr<NetStatus> statusOf(const std::string& id) { return lockedAt(d, &Daemon::stat, id); }
  std::string stateFile() { return readFile(dir / "state.json"); }
};

}  // namespace

TEST(Sync, AcceptedConfigurationIsCachedOnceAndApplied) {
  Fixture f;
  f.ctl.reply(200, config());
  NetStatus& st = f.sync();
  EXPECT_EQ(wordText(st.Status), "OK");
  EXPECT_EQ(st.IP, "10.9.0.5");
  EXPECT_EQ(st.Name, "lab");
  EXPECT_EQ(f.n->Name, "lab");
  EXPECT_EQ(st.interval, std::chrono::seconds(5));
  ASSERT_TRUE(f.n->Cache);
  EXPECT_EQ(f.n->Cache->Peers.size(), 1u);
  EXPECT_EQ(f.eng->calls.at(0), "Up 0123456789abcdef 10.9.0.5/16 10.9.0.0/16 1");

  // The request: keys ascending, the network's token as bearer.
  auto body = parseJSON(f.ctl.seen.at(0).substr(f.ctl.seen[0].find(' ') + 1));
  ASSERT_TRUE(body);
  EXPECT_EQ(f.ctl.seen[0].rfind("/api/v1/sync {\"exit_offered\":false,\"lan_ip\":", 0), 0u) << f.ctl.seen[0];
  EXPECT_EQ((*body)["listen_port"], 51820);
  EXPECT_EQ((*body)["version"], "0.1.0");
  EXPECT_EQ(f.ctl.auth.at(0), "Bearer net-token");

  // The same configuration again does not rewrite the state file.
  std::string before = f.stateFile();
  writeFile(f.dir / "state.json", "marker");
  f.sync();
  EXPECT_EQ(f.stateFile(), "marker");
  f.ctl.reply(200, config(R"(,"default_exit":"aaaaaaaaaa")"));
  f.sync();
  EXPECT_NE(f.stateFile().find("\"default_exit\": \"aaaaaaaaaa\""), std::string::npos);
}

TEST(Sync, IntervalRules) {
  struct Case {
    std::string interval;
    int want;
  } cases[] = {{"2", 10}, {"3", 3}, {"7.9", 7}, {"\"30\"", 10}, {"1e30", 86400}, {"-5", 10}, {"null", 10}};
  for (const auto& c : cases) {
    Fixture f;
    f.ctl.reply(200, R"({"authorized":false,"interval":)" + c.interval + "}");
    EXPECT_EQ(f.sync().interval, std::chrono::seconds(c.want)) << c.interval;
  }
}

TEST(Sync, RejectedConfigurationsLeaveTheTunnelAlone) {
  struct Case {
    std::string reply;
  } cases[] = {
      {R"({"authorized":true,"network":{"cidr":"10.9.0.0/16"},"ip":"10.10.0.5","prefix":16})"},
      {R"({"authorized":true,"network":{"cidr":"10.9.0.0/16"},"ip":"10.9.0.5","prefix":31})"},
      {R"({"authorized":true,"network":{"cidr":"10.9.0.0/16"},"ip":"10.9.0.5","prefix":7})"},
      {R"({"authorized":true,"network":{"cidr":"10.9.0.0/16"},"ip":"::ffff:10.9.0.5","prefix":16})"},
      {R"({"authorized":true,"network":{"cidr":"fd00::/64"},"ip":"10.9.0.5"})"},
      {R"({"authorized":true,"network":{"cidr":7},"ip":"10.9.0.5"})"},
      {R"({"authorized":true,"ip":"10.9.0.5","prefix":1e300})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ctl.reply(200, c.reply);
    NetStatus& st = f.sync();
    EXPECT_EQ(wordText(st.Status), "ERROR") << c.reply;
    EXPECT_EQ(st.Error, "the controller sent an address or range that does not look right; ignoring it");
    EXPECT_TRUE(f.eng->calls.empty());
    EXPECT_FALSE(f.n->Cache);
  }
}

TEST(Sync, BadPeersAreDroppedAndTextsCleaned) {
  Fixture f;
  std::string longName(100, 'n');
  longName[3] = '\n';
  longName[5] = '\t';
  auto peer = [](const char* key, const char* ip, const char* ep) {
    return Json{{"public_key", key}, {"ip", ip}, {"endpoint", ep}};
  };
  Json peers = Json::array({
      peer("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "10.9.0.7", ""),  // 31 bytes
      peer(kKeyA, "fd00::7", ""),
      peer(kKeyA, "10.8.0.7", ""),
      peer(kKeyA, "10.9.0.7", "192.0.2.1:0"),
      peer(kKeyA, "10.9.0.7", "0.0.0.0:51820"),
      peer(kKeyA, "10.9.0.7", "224.0.0.1:51820"),
      peer(kKeyA, "10.9.0.7", "[::]:1"),
      "not an object",
      Json{{"public_key", kKeyA}, {"ip", "10.9.0.8"}, {"endpoint", "[2001:db8::1]:51820"}, {"name", longName},
           {"os", "linux\u2028 with a very long operating system name"}, {"online", "yes"}},
  });
  Json reply = {{"authorized", true}, {"network", {{"cidr", "10.9.0.0/16"}}}, {"ip", "10.9.0.5"}, {"peers", peers}};
  f.ctl.reply(200, encodeJSON(reply));
  NetStatus& st = f.sync();
  EXPECT_EQ(wordText(st.Status), "OK");
  ASSERT_TRUE(f.n->Cache);
  ASSERT_EQ(f.n->Cache->Peers.size(), 1u);
  const Peer& p = f.n->Cache->Peers[0];
  EXPECT_EQ(p.IP, "10.9.0.8");
  EXPECT_FALSE(p.Online);  // a value of the wrong type reads as false
  std::string want = longName;
  want.erase(5, 1);
  want.erase(3, 1);
  EXPECT_EQ(p.Name, want.substr(0, 64));
  EXPECT_EQ(p.OS, "linux with a very long operating");  // 32 characters once U+2028 is gone
}

TEST(Sync, OutcomesByStatus) {
  struct Case {
    int status;
    std::string body, state, error;
  } cases[] = {
      {403, R"({"error":"device blocked"})", "ERROR", "device blocked"},
      {404, "", "ERROR", "<nil>"},
      {409, R"({"error":{"code":7}})", "ERROR", R"({"code":7})"},
      {302, "", "ERROR", "<nil>"},
      {500, "oops", "CONTROLLER_UNREACHABLE", "controller error (HTTP 500)"},
      {200, "not json", "ACCESS_DENIED", ""},
      {200, R"({"authorized":"true"})", "ACCESS_DENIED", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ctl.reply(c.status, c.body);
    NetStatus& st = f.sync();
    EXPECT_EQ(wordText(st.Status), c.state) << c.status << " " << c.body;
    EXPECT_EQ(st.Error, c.error) << c.status << " " << c.body;
  }
}

TEST(Sync, AccessDeniedClosesTheTunnelButKeepsTheCache) {
  Fixture f;
  f.ctl.reply(200, config());
  f.sync();
  f.ctl.reply(200, R"({"authorized":false})");
  NetStatus& st = f.sync();
  EXPECT_EQ(wordText(st.Status), "ACCESS_DENIED");
  EXPECT_EQ(st.IP, "");
  EXPECT_TRUE(st.Peers.empty());
  EXPECT_EQ(f.eng->calls.back(), "Down 0123456789abcdef");
  EXPECT_TRUE(f.n->Cache);
}

TEST(Sync, UnreachableControllerRunsOnTheCache) {
  Fixture f;
  f.ctl.reply(200, config());
  f.sync();
  // A restart: the tunnel is down, the controller is gone, the cache remains.
  f.eng->up.clear();
  f.eng->calls.clear();
  f.n->Controller = "http://127.0.0.1:1";
  NetStatus& st = f.sync();
  EXPECT_EQ(wordText(st.Status), "CONTROLLER_UNREACHABLE");
  EXPECT_EQ(st.Error, "controller unreachable, running on the saved configuration");
  EXPECT_EQ(f.eng->calls.at(0), "Up 0123456789abcdef 10.9.0.5/16 10.9.0.0/16 1");
  // With the tunnel up, a further failure changes nothing but the status.
  f.eng->calls.clear();
  f.sync();
  EXPECT_TRUE(f.eng->calls.empty());
  EXPECT_NE(st.Error.find("127.0.0.1"), std::string::npos) << st.Error;
}

// A 200 whose body never arrived whole is no answer: the network keeps running on what it has
// and shows the controller unreachable.
TEST(Sync, ReplyCutShortIsNoAnswer) {
  Fixture f;
  f.ctl.reply(200, config());
  f.sync();
  f.eng->calls.clear();
  RawServer cut([](int fd) {
    readRequestHead(fd);
    writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"authorized\":true,\"ip\":");
  });
  f.n->Controller = cut.url();
  NetStatus& st = f.sync();
  EXPECT_EQ(wordText(st.Status), "CONTROLLER_UNREACHABLE");
  EXPECT_NE(st.Error.find("did not arrive whole"), std::string::npos) << st.Error;
  EXPECT_TRUE(f.eng->calls.empty());  // the tunnel was neither taken down nor changed
  EXPECT_EQ(st.IP, "10.9.0.5");
}

// What a sync cannot save is not made, and the record says why; a later sync tries again.
TEST(Sync, WhatCannotBeSavedIsNotMadeAndShows) {
  Fixture f;
  f.ctl.reply(200, config());
  f.sync();
  const Config cached = *f.n->Cache;
  setenv("TAVRIN_STATE", (f.dir / "gone").c_str(), 1);  // saves fail from here on

  // A new configuration is applied but not cached; a new name is not taken.
  f.ctl.reply(200, R"({"authorized":true,"network":{"name":"renamed","cidr":"10.9.0.0/16"},"ip":"10.9.0.8","prefix":16})");
  NetStatus& st = f.sync();
  EXPECT_EQ(std::count(f.eng->calls.begin(), f.eng->calls.end(), "Up 0123456789abcdef 10.9.0.8/16 10.9.0.0/16 0"), 1);
  EXPECT_EQ(*f.n->Cache, cached);
  EXPECT_EQ(f.n->Name, "lab");
  EXPECT_EQ(st.Name, "lab");
  EXPECT_NE(st.Error.find("cannot save the state file"), std::string::npos) << st.Error;

  // A removal the file does not keep leaves the network in place, to be removed again.
  f.ctl.reply(401, "{}");
  f.sync();
  ASSERT_EQ(f.networks(), 1u);
  EXPECT_FALSE(f.isGone("0123456789abcdef"));
  EXPECT_EQ(wordText(st.Status), "NOT_FOUND");
  EXPECT_EQ(st.Error.rfind("removed from network by an administrator; cannot save the state file", 0), 0u) << st.Error;

  setenv("TAVRIN_STATE", f.dir.path().c_str(), 1);
  f.sync();
  EXPECT_EQ(f.networks(), 0u);
  EXPECT_NE(f.stateFile().find("\"networks\": []"), std::string::npos);
}

TEST(Sync, RemovedNetworkIsForgottenButStaysVisible) {
  Fixture f;
  f.ctl.reply(200, config());
  f.sync();
  {
    MutexLock lk(f.d.mu);
    ASSERT_FALSE(f.d.store.save());
  }
  f.ctl.reply(401, "{}");
  f.sync();
  EXPECT_EQ(f.networks(), 0u);
  auto gone = f.goneStatus("0123456789abcdef");
  ASSERT_TRUE(gone);
  EXPECT_EQ(wordText(gone->Status), "NOT_FOUND");
  EXPECT_EQ(gone->Error, "removed from network by an administrator");
  EXPECT_NE(f.stateFile().find("\"networks\": []"), std::string::npos);
  EXPECT_EQ(f.eng->calls.back(), "Down 0123456789abcdef");
  // The pass prunes other records but keeps this one.
  auto ls = newLoopState(f.d);
  loopPass(f.d, ls);
  EXPECT_EQ(f.statusCount("0123456789abcdef"), 1u);
}

TEST(Sync, LoopSyncsDueNetworksAndRefreshesAfterAGap) {
  Fixture f;
  f.ctl.reply(200, config());
  auto ls = newLoopState(f.d);
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 1u);
  loopPass(f.d, ls);  // interval not over yet
  EXPECT_EQ(f.ctl.seen.size(), 1u);
  // A long gap between passes (a sleep of the machine) refreshes and syncs at once.
  ls.previousStart -= std::chrono::seconds(26);
  f.eng->calls.clear();
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 2u);
  EXPECT_EQ(f.eng->calls.at(0), "Refresh 0123456789abcdef");
  // So does a change of the LAN address.
  ls.lastLAN = "203.0.113.99";
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 3u);
  // An endpoint that marks the network due makes the next pass sync.
  f.statusOf("0123456789abcdef")->syncDue = true;
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 4u);
}

// "Sync at the next pass" must not depend on how long the machine has been up: on a clock that
// starts near zero (a fresh boot) with an interval longer than that, a setting change still
// syncs at the next pass, and so does a refresh.
TEST(Sync, DueNetworksSyncOnAClockNearZero) {
  static std::chrono::steady_clock::time_point fakeNow;
  fakeNow = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
  Fixture f;
  f.d.now = [] { return fakeNow; };
  std::string reply = config();
  reply.replace(reply.find("\"interval\":5"), 12, "\"interval\":6127");
  f.ctl.reply(200, reply);
  auto ls = newLoopState(f.d);
  loopPass(f.d, ls);
  ASSERT_EQ(f.ctl.seen.size(), 1u);
  fakeNow += std::chrono::seconds(2);
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 1u) << "synced before the interval was over";

  {
    MutexLock lk(f.d.mu);
    f.d.status(*f.n).syncDue = true;  // what a setting change does
  }
  fakeNow += std::chrono::seconds(2);
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 2u) << "a due network did not sync";

  ls.lastLAN = "203.0.113.99";  // a refresh pass
  fakeNow += std::chrono::seconds(2);
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 3u) << "a refresh did not sync";
  fakeNow += std::chrono::seconds(2);
  loopPass(f.d, ls);
  EXPECT_EQ(f.ctl.seen.size(), 3u);
}

TEST(Sync, PublicRangeIsWarnedAbout) {
  for (auto [cidr, warn] : {std::pair{"8.8.0.0/16", true}, {"100.64.0.0/10", false}, {"10.1.0.0/16", false},
                            {"172.16.0.0/11", true}}) {
    Fixture f;
    std::string ip = std::string(cidr).substr(0, std::string(cidr).find('/'));
    ip = ip.substr(0, ip.rfind('.')) + ".5";
    f.ctl.reply(200, R"({"authorized":true,"network":{"cidr":")" + std::string(cidr) + R"("},"ip":")" + ip + R"("})");
    ::testing::internal::CaptureStderr();
    NetStatus& st = f.sync();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(wordText(st.Status), "OK") << cidr;
    EXPECT_EQ(err.empty(), !warn) << cidr;
    if (warn) {
      EXPECT_EQ(err, "tavrin: warning: network 0123456789abcdef uses the public range " + std::string(cidr) +
                         "; use a private range (10/8, 172.16/12, 192.168/16, 100.64/10)\n");
    }
  }
}

// A controller that nests its reply thousands of levels deep gets what an unreadable reply gets,
// on a thread with macOS's default secondary stack.
TEST(Sync, HostileNestingReadsAsAnEmptyReply) {
  Fixture f;
  const size_t depth = 10000;
  f.ctl.reply(403, R"({"error":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  ASSERT_TRUE(onSmallStack([&] { f.sync(); }));
  NetStatus& st = *f.statusOf("0123456789abcdef");
  EXPECT_EQ(wordText(st.Status), "ERROR");
  EXPECT_EQ(st.Error, "<nil>");
}
