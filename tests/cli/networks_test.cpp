// Joining, syncing and leaving with the real daemon against the fake
// controller. The daemon runs unprivileged, so its tunnels cannot come up:
// the engine's error shows in the status while everything around it works.
#include <gtest/gtest.h>

#include <thread>

#include "support/daemon_process.h"
#include "support/fake_controller.h"
#include "util/json.h"

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNet = "0123456789abcdef";

struct Fixture {
  std::unique_ptr<FakeController> ctl = std::move(FakeController::start().value());
  DaemonProcess d;

  Fixture() {
    FakeNetwork net;
    net.name = "lab";
    net.cidr = "10.77.0.0/24";
    net.sync = {{"interval", 3}};
    ctl->setNetwork(kNet, net);
    EXPECT_TRUE(d.start()) << d.err();
  }
  RunResult join(const std::string& id = kNet) {
    return d.cli({"join", id, "--controller", ctl->url(), "--name", "box", "--session", "sess"});
  }
  OJson status() {
    auto r = d.cli({"-j", "status"});
    auto j = parseJSON(r.out);
    return j ? *j : OJson::object();
  }
  OJson stateFile() {
    auto j = parseJSON(readFile(d.state() + "/state.json"));
    return j ? *j : OJson::object();
  }
};

}  // namespace

TEST(Networks, JoinSyncRenameAndLeave) {
  Fixture f;
  auto r = f.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 join OK: connected to lab\n");

  // The join request: the session as bearer, keys ascending, this device's key.
  auto joins = f.ctl->requests("/api/v1/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].header("Authorization"), "Bearer sess");
  EXPECT_EQ(joins[0].header("Content-Type"), "application/json");
  OJson st = f.stateFile();
  const OJson& net = st["networks"][0];
  EXPECT_EQ(net["id"], kNet);
  EXPECT_EQ(net["name"], "lab");
  EXPECT_EQ(net["device"], "box");
  EXPECT_EQ(net["public_key"], st["identity"]["public_key"]);
  EXPECT_FALSE(net["token"].get<std::string>().empty());
  EXPECT_EQ(readFile(f.d.state() + "/state.json").find("sess"), std::string::npos);  // never stored
  std::string body = joins[0].body;
  EXPECT_EQ(body, encodeJSON(Json{{"listen_port", net["listen_port"].get<int64_t>()}, {"name", "box"}, {"network_id", kNet},
                                  {"os", "linux"}, {"public_key", net["public_key"].get<std::string>()}}));

  // The first sync follows within a pass; the engine cannot bring the tunnel up unprivileged.
  ASSERT_TRUE(f.ctl->waitForRequests("/api/v1/sync", 1, 4000ms));
  auto sync = f.ctl->requests("/api/v1/sync")[0];
  EXPECT_EQ(sync.header("Authorization"), "Bearer " + net["token"].get<std::string>());
  ASSERT_TRUE(eventually([&] { return f.status()["networks"][0]["status"] != "REQUESTING_CONFIGURATION"; }));
  OJson s = f.status();
  EXPECT_EQ(s["networks"][0]["status"], "ERROR");
  EXPECT_EQ(s["networks"][0]["cidr"], "10.77.0.0/24");
  EXPECT_EQ(s["networks"][0]["interface"], "tv012345");

  // A rename by the controller reaches the state file.
  FakeNetwork renamed = f.ctl->network(kNet);
  renamed.name = "lab two";
  f.ctl->setNetwork(kNet, renamed);
  ASSERT_TRUE(eventually([&] { return f.stateFile()["networks"][0]["name"] == "lab two"; }, 8000ms));

  // Already joined: refused without asking the controller.
  f.ctl->clearRequests();
  r = f.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Already joined\n");
  EXPECT_TRUE(f.ctl->requests("/api/v1/join").empty());

  // Leave works with the controller gone.
  f.ctl->stop();
  r = f.d.cli({"leave", kNet});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200 leave OK\n");
  EXPECT_TRUE(f.status()["networks"].empty());
  EXPECT_TRUE(f.stateFile()["networks"].empty());
  r = f.d.cli({"leave", kNet});
  EXPECT_EQ(r.err, "error: Not a member of that network\n");
}

TEST(Networks, JoinRefusals) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"join", "0123456789abcde", "--controller", f.ctl->url()}, "error: Network ID must be 16 hex characters\n"},
      {{"join", "0123456789abcdefg", "--controller", f.ctl->url()}, "error: Network ID must be 16 hex characters\n"},
      {{"join", "0123456789abcdeg", "--controller", f.ctl->url()}, "error: Network ID must be 16 hex characters\n"},
      {{"join", kNet, "--controller", "http://example.com"}, "error: the controller address must start with https://\n"},
      {{"join", kNet, "--controller", "ftp:/x"}, "error: the controller address is not a valid URL\n"},
  };
  for (const auto& c : cases) {
    auto r = f.d.cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }

  // The controller's own refusals pass through with its status and "error".
  f.ctl->addRule({"", "/api/v1/join", "", 1, FakeReply::json(403, {{"error", "sign-in required"}})});
  auto r = f.join();
  EXPECT_EQ(r.err, "error: sign-in required\n");
  f.ctl->addRule({"", "/api/v1/join", "", 1, FakeReply::json(403, {{"reason", "x"}})});
  r = f.d.cli({"-j", "join", kNet, "--controller", f.ctl->url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": null\n}\n");
  // Waiting for admission.
  FakeNetwork closed = f.ctl->network(kNet);
  closed.authorized = false;
  f.ctl->setNetwork(kNet, closed);
  r = f.join();
  EXPECT_EQ(r.out, "200 join OK: waiting for an administrator to authorise this device in the dashboard (lab)\n");
  ASSERT_TRUE(eventually([&] { return f.status()["networks"][0]["status"] == "ACCESS_DENIED"; }, 5000ms));

  // Unreachable controller: 502, nothing stored.
  r = f.d.cli({"join", "fedcba9876543210", "--controller", "http://127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: Cannot reach controller: ", 0), 0u) << r.err;
  EXPECT_EQ(f.stateFile()["networks"].size(), 1u);
}

TEST(Networks, RemovalShowsNotFoundAndExitEndpoints) {
  Fixture f;
  ASSERT_EQ(f.join().status, 0);
  ASSERT_TRUE(f.ctl->waitForRequests("/api/v1/sync", 1, 4000ms));

  auto r = f.d.cli({"exit-node", kNet, "on"});
#ifdef __APPLE__
  EXPECT_EQ(r.err, "error: Sharing internet is supported on Linux servers only\n");
#else
  EXPECT_EQ(r.out, "200 offering this device as an internet exit. The network owner must approve it in the dashboard.\n");
  EXPECT_EQ(f.stateFile()["networks"][0]["exit_offer"], true);
#endif
  r = f.d.cli({"exit-node", "ffffffffffffffff", "on"});
  EXPECT_EQ(r.err, "error: Not a member of that network\n");
  EXPECT_EQ(f.d.cli({"exit-node", kNet, "off"}).out, "200 no longer offering internet\n");
  EXPECT_EQ(f.d.cli({"use-exit", kNet, "nobody1234"}).status, 0);
  EXPECT_EQ(f.stateFile()["networks"][0]["exit_via"], "nobody1234");
  // The endpoint asked for a sync at the next pass.
  size_t before = f.ctl->requests("/api/v1/sync").size();
  ASSERT_TRUE(f.ctl->waitForRequests("/api/v1/sync", before + 1, 3000ms));

  // An administrator removes the device: NOT_FOUND, gone from the state file.
  std::string pub = f.stateFile()["identity"]["public_key"];
  f.ctl->removeMember(kNet, pub);
  ASSERT_TRUE(eventually([&] { return f.status()["networks"][0]["status"] == "NOT_FOUND"; }, 8000ms));
  OJson s = f.status();
  EXPECT_EQ(s["networks"][0]["error"], "removed from network by an administrator");
  EXPECT_TRUE(f.stateFile()["networks"].empty());
  r = f.d.cli({"networks"});
  EXPECT_NE(r.out.find("NOT_FOUND"), std::string::npos) << r.out;
}

// The proxy endpoints only record the wish and bring the next sync forward. The controller
// keeps the device waiting for approval, so no apply opens anything on this machine.
TEST(Networks, ProxyEndpointsStoreTheChoiceAndSyncAtTheNextPass) {
  Fixture f;
  FakeNetwork net = f.ctl->network(kNet);
  net.authorized = false;
  net.sync = {{"interval", 600}};
  f.ctl->setNetwork(kNet, net);
  ASSERT_EQ(f.join().status, 0);
  ASSERT_TRUE(f.ctl->waitForRequests("/api/v1/sync", 1, 4000ms));
  ASSERT_EQ(f.d.cli({"use-exit", kNet, "exit12345"}).status, 0);

  // A raw request with the daemon's token, any method.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return run("/usr/bin/curl", {"-s", "-X", method, "-H", "X-Tavrin-Token: " + f.d.token(), "--data-binary", body,
                                 "http://" + f.d.addr() + path});
  };
  auto netField = [&](const char* key) { return f.stateFile()["networks"][0][key]; };
  auto syncs = [&] { return f.ctl->requests("/api/v1/sync").size(); };

  struct Step {
    std::string method, path, body;
    const char* key;
    OJson want;
  } steps[] = {
      {"POST", "/proxy-mode", R"({"networkid":"0123456789abcdef","ON":true})", "mode", "proxy"},
      {"POST", "/proxy-mode", R"({"NetworkID":"0123456789abcdef"})", "mode", ""},  // no "On": off
      {"POST", "/proxy-exit", R"({"NetworkID":"0123456789abcdef","DeviceID":"ABCdef0123"})", "proxy_via", "ABCdef0123"},
      {"POST", "/proxy-exit", R"({"NetworkID":"0123456789abcdef","DeviceID":""})", "proxy_via", ""},
      {"GET", "/proxy-offer", R"({"NetworkID":"0123456789abcdef","On":true})", "proxy_offer", true},
  };
  for (const auto& s : steps) {
    size_t before = syncs();
    auto r = call(s.method, s.path, s.body);
    EXPECT_EQ(r.out, "{\"ok\":true}\n") << s.path << " " << s.body;
    EXPECT_EQ(netField(s.key), s.want) << s.path << " " << s.body;
    EXPECT_TRUE(f.ctl->waitForRequests("/api/v1/sync", before + 1, 4000ms)) << "no sync after " << s.path;
  }
  // The adapter-mode exit choice went with the switch to proxy mode and stays gone.
  EXPECT_EQ(netField("exit_via"), "");

  const std::string saved = readFile(f.d.state() + "/state.json");
  for (const char* path : {"/proxy-mode", "/proxy-exit", "/proxy-offer"}) {
    auto r = call("POST", path, R"({"NetworkID":"ffffffffffffffff","On":true,"DeviceID":"x"})");
    EXPECT_EQ(r.out, "{\"error\":\"Not a member of that network\"}\n") << path;
  }
  EXPECT_EQ(readFile(f.d.state() + "/state.json"), saved);

  // The command line's own confirmations.
  EXPECT_EQ(f.d.cli({"proxy-mode", kNet, "on"}).status, 0);
  EXPECT_EQ(f.d.cli({"proxy-exit", kNet, "off"}).status, 0);
  EXPECT_EQ(f.d.cli({"proxy-node", kNet, "off"}).status, 0);
  EXPECT_EQ(netField("mode"), "proxy");
  EXPECT_EQ(netField("proxy_offer"), false);
}

// A controller that nests its join reply thousands of levels deep: the join fails as for any
// unreadable reply, the daemon stays up, and the command line prints a line, not megabytes.
TEST(Networks, HostileNestingInAJoinReply) {
  Fixture f;
  const size_t depth = 9990;
  std::string deep = R"({"error":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  f.ctl->addRule(FakeRule{"POST", "/api/v1/join", "", -1, FakeReply::raw(400, deep, "application/json")});
  auto r = f.join();
  EXPECT_NE(r.status, 0);
  EXPECT_LT(r.out.size() + r.err.size(), 1000u) << r.err.substr(0, 200);
  auto st = f.d.cli({"status"});
  EXPECT_EQ(st.status, 0) << st.err;
}
