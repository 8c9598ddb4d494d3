// A join that the state file cannot keep once the controller has said yes is undone on both
// sides: nothing joined here, and the controller told to forget the device again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "daemon/daemon.h"
#include "daemon/api.h"
#include "daemon/fake_engine.h"
#include "http/client.h"
#include "http/server.h"
#include "support/process.h"
#include "util/json.h"

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

TEST(JoinSave, ASaveFailingAfterTheControllerSaidYesUndoesTheJoin) {
  TempDir dir;
  // The state directory is a working one at first, because ensureIdentity below must succeed.
  setenv("TAVRIN_STATE", dir.path().c_str(), 1);
  // This directory is never created, so opening a file in it fails.
  const std::string gone = dir / "gone";

  // The controller admits the device; meanwhile the state directory goes from under the daemon.
  std::mutex mu;
  std::vector<std::string> seen;
  auto ln = http::listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  const std::string url = "http://" + (*ln)->addr().text;
  http::Server controller(*ln, [&](http::Request& r, http::Response& w) {
    (void)r.readBody(1 << 16);
    // The handler does not run on the test's thread, so seen is shared under mu.
    std::lock_guard lk(mu);
    seen.push_back(r.path() + " " + r.header("Authorization"));
    // Switching the directory while answering the join puts the failure exactly between the
    // controller's yes and the daemon's save. Done any earlier, it could fail the set-up instead.
    if (r.path() == "/api/v1/join") setenv("TAVRIN_STATE", gone.c_str(), 1);
    w.body = R"({"token":"tok","authorized":true,"network":{"name":"lab"}})";
  });
  ASSERT_FALSE(controller.start());

  Daemon d;
  d.token = Secret(std::string(40, 't'));
  {
    MutexLock lk(d.mu);
    d.eng = std::make_unique<FakeEngine>();
    ASSERT_FALSE(d.store.ensureIdentity());
  }
  auto apiLn = http::listen("127.0.0.1:0");
  ASSERT_TRUE(apiLn) << apiLn.error().message();
  const std::string api = (*apiLn)->addr().text;
  http::Server server(*apiLn, apiHandler(d));
  ASSERT_FALSE(server.start());

  const std::string body = R"({"NetworkID":"0123456789abcdef","Controller":")" + url + R"(","Name":"dev"})";
  auto reply = http::exchange(api,
                              "POST /join HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: " + std::string(40, 't') +
                                  "\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body,
                              Clock::now() + 20s);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 500);
  auto err = parseJSON(reply->body);
  ASSERT_TRUE(err) << reply->body;
  std::string message = (*err).value("error", "");
  // rfind with position 0 is a prefix test: the rest of the temporary file's name and the system's
  // error text are left open.
  EXPECT_EQ(message.rfind("cannot save the state file (open " + gone + "/state.json.", 0), 0u) << message;
  {
    MutexLock lk(d.mu);
    EXPECT_TRUE(d.store.networks.empty());
  }
  std::lock_guard lk(mu);
  // The join carries no Authorization header, hence the trailing space. The leave must carry
  // "tok", the token from the join reply, although that token was never saved.
  EXPECT_EQ(seen, (std::vector<std::string>{"/api/v1/join ", "/api/v1/leave Bearer tok"}));
  // The environment belongs to the whole process, so later tests must not inherit the missing
  // directory.
  unsetenv("TAVRIN_STATE");
}
