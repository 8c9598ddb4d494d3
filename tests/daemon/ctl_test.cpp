// ctl against the fake controller: the wire format, the reply limit and
// decoding, and the redirect rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/controller.h"
#include "support/fake_controller.h"
#include "support/process.h"

namespace tavrin {
namespace {

using testing::FakeController;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeRule;

// Sends requests through ctl to a fake controller and checks both ends: the CtlReply that comes
// back and the requests the fake recorded. Rules added to the fake decide its replies, so tests
// set them before calling ctl, and loops clear old rules or requests to keep cases apart. An HTTP
// error status is still a reply and leaves err empty; status 0 with err set means that no usable
// exchange took place. The redirect tests use further controllers to see where a request really
// went and whether its token went along.
Network at(const std::string& url) {
  Network n;
  n.Controller = url;
  return n;
}

class Ctl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeController::start();
    // A fatal failure in SetUp keeps the test body from running, so tests can use fc without
    // checking it.
    ASSERT_TRUE(f.ok()) << f.error().message();
    fc = std::move(*f);
  }

  // Adds to the rules already present. A test that gives the same path another reply calls
  // clearRules first.
  void answer(const std::string& path, FakeReply reply) { fc->addRule(FakeRule{"", path, "", -1, std::move(reply)}); }

  std::unique_ptr<FakeController> fc;
};

TEST_F(Ctl, WireFormat) {
  answer("/api/v1/sync", FakeReply::json(200, {{"interval", 5}}));
  Json body = {{"version", "0.1.0"}, {"os", "linux"},           {"listen_port", 51820},
               {"lan_ip", "192.168.1.5"}, {"exit_offered", false}, {"proxy_offered", true}};
  // The body goes out without spaces and with its keys in alphabetical order, not in the order
  // they were written above.
  const std::string compact =
      R"({"exit_offered":false,"lan_ip":"192.168.1.5","listen_port":51820,"os":"linux","proxy_offered":true,"version":"0.1.0"})";

  struct Case {
    const char* name;
    // Null means that no body is given, which still sends a Content-Length of 0.
    const Json* body;
    std::string token;
    std::string wantBody;
  } cases[] = {
      {"body and token", &body, "net-token", compact},
      {"body without token", &body, "", compact},
      {"no body, with token", nullptr, "net-token", ""},
  };
  for (const auto& c : cases) {
    // The count and index below assume that only this case's request is recorded.
    fc->clearRequests();
    CtlReply r = ctl(at(fc->url()), "POST", "/api/v1/sync", c.body, c.token);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.reply, Json({{"interval", 5}})) << c.name;

    auto reqs = fc->requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const FakeRequest& q = reqs[0];
    EXPECT_EQ(q.method, "POST") << c.name;
    EXPECT_EQ(q.target, "/api/v1/sync") << c.name;
    EXPECT_EQ(q.body, c.wantBody) << c.name;
    EXPECT_EQ(q.header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(q.header("Content-Length"), std::to_string(c.wantBody.size())) << c.name;
    // Looking a header up by name would not reveal that it was sent twice, so the count is checked
    // too.
    EXPECT_EQ(http::headerCount(q.headers, "Content-Type"), 1u) << c.name;
    // Expect: 100-continue would have the client wait for an interim reply before sending its
    // body.
    EXPECT_FALSE(q.hasHeader("Expect")) << c.name;
    // An empty token must leave the header out altogether, not send "Bearer" with nothing after
    // it.
    if (c.token.empty()) {
      EXPECT_FALSE(q.hasHeader("Authorization")) << c.name;
    } else {
      EXPECT_EQ(q.header("Authorization"), "Bearer " + c.token) << c.name;
    }
  }
}

TEST_F(Ctl, AddressIsUsedAsStored) {
  // A trailing slash in the stored address doubles the slash; nothing normalises it.
  ctl(at(fc->url() + "/"), "POST", "/api/v1/leave", nullptr, "");
  // The dot segments must survive as well: a client that tidies paths would ask for
  // /base/api/v1/leave.
  ctl(at(fc->url() + "/base/./x/.."), "POST", "/api/v1/leave", nullptr, "");
  auto reqs = fc->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//api/v1/leave");
  EXPECT_EQ(reqs[1].target, "/base/./x/../api/v1/leave");
}

// A carriage return and line feed end a header line, so the rest of this token would become a
// header of its own. The refusal comes before anything is sent: the controller records no request.
TEST_F(Ctl, TokenThatWouldInjectHeadersIsRefused) {
  CtlReply r = ctl(at(fc->url()), "POST", "/api/v1/sync", nullptr, "tok\r\nX-Evil: 1");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fc->requests().empty());
}

TEST_F(Ctl, ReplyDecoding) {
  const size_t limit = 1 << 20;
  // Builds a JSON object of exactly size bytes: 6 for the opening, size - 8 of filler and 2 for
  // the closing. At the limit that is 6 + 1048568 + 2 = 1048576. The size must be at least 8, or
  // the unsigned subtraction wraps around.
  auto objectOfSize = [](size_t size) {
    std::string s = R"({"a":")";
    s += std::string(size - s.size() - 2, 'x');
    return s + R"("})";
  };
  // Anything that does not begin with a whole JSON object gives an empty object, not an error.
  // Size matters only through what lies within the first 1 MiB: one byte more cuts off the closing
  // brace and loses the object, while padding after a finished object does no harm.
  struct Case {
    const char* name;
    int status;
    std::string body;
    Json want;
  } cases[] = {
      {"object", 200, R"({"authorized":true,"n":1.5})", {{"authorized", true}, {"n", 1.5}}},
      {"error status keeps its object", 403, R"({"error":"denied"})", {{"error", "denied"}}},
      {"server error", 503, R"({"error":"down"})", {{"error", "down"}}},
      {"empty", 200, "", Json::object()},
      {"not JSON", 200, "<html>hello</html>", Json::object()},
      {"list", 200, "[1,2,3]", Json::object()},
      {"text", 200, R"("text")", Json::object()},
      {"number", 200, "42", Json::object()},
      {"null", 200, "null", Json::object()},
      {"cut object", 200, R"({"a":1,"b":)", Json::object()},
      {"first value only", 200, R"( {"a":1} {"b":2} trailing words)", {{"a", 1}}},
      {"exactly 1 MiB", 200, objectOfSize(limit), {{"a", std::string(limit - 8, 'x')}}},
      {"1 MiB and one byte", 200, objectOfSize(limit + 1), Json::object()},
      {"4 MiB", 200, objectOfSize(4 * limit), Json::object()},
      {"object within the limit, padding past it", 200, R"({"a":2})" + std::string(2 * limit, ' '), {{"a", 2}}},
  };
  for (const auto& c : cases) {
    fc->clearRules();
    // The content type is the same for all cases, even the HTML one, so only the body can decide
    // the outcome.
    answer("/api/v1/sync", FakeReply::raw(c.status, c.body, "application/json"));
    CtlReply r = ctl(at(fc->url()), "POST", "/api/v1/sync", nullptr, "t");
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
    // The status is passed on even when the body was unusable.
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.reply, c.want) << c.name;
  }
}

// 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and the
// body unchanged.
TEST_F(Ctl, RedirectMethodBodyAndCredential) {
  Json body = {{"listen_port", 51820}};
  struct Case {
    int code;
    const char* wantMethod;
    bool wantBody;
  } cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const auto& c : cases) {
    fc->clearRules();
    fc->clearRequests();
    answer("/api/v1/sync", FakeReply::redirect(c.code, "/moved/sync"));
    answer("/moved/sync", FakeReply::json(200, {{"moved", true}}));
    CtlReply r = ctl(at(fc->url()), "POST", "/api/v1/sync", &body, "tok");
    ASSERT_FALSE(r.err) << c.code << ": " << r.err.message();
    EXPECT_EQ(r.status, 200) << c.code;
    EXPECT_EQ(r.reply, Json({{"moved", true}})) << c.code;

    auto reqs = fc->requests();
    ASSERT_EQ(reqs.size(), 2u) << c.code;
    // Index 0 is the original request, index 1 the one that followed the redirect.
    const FakeRequest& q = reqs[1];
    EXPECT_EQ(q.path, "/moved/sync") << c.code;
    EXPECT_EQ(q.method, c.wantMethod) << c.code;
    EXPECT_EQ(q.body, c.wantBody ? R"({"listen_port":51820})" : "") << c.code;
    // The content type is sent on the followed GET too, although its body is gone.
    EXPECT_EQ(q.header("Content-Type"), "application/json") << c.code;
    EXPECT_EQ(q.header("Authorization"), "Bearer tok") << c.code;  // same host
  }
}

TEST_F(Ctl, RedirectChains) {
  auto other = FakeController::start();
  ASSERT_TRUE(other.ok()) << other.error().message();
  // The refused plain http targets carry the first controller's own port, so a redirect followed
  // by mistake would appear there as an extra /r1.
  const std::string port = std::to_string(fc->port());
  // At most two redirects are followed, which makes three requests. With /s, /r1 and /r2 all
  // redirecting, the reply of /r2 comes back as it is, status 307 and no error, and /r3 is never
  // asked.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, FakeReply>> replies;
    int wantStatus;  // 0: a transport error
    std::vector<std::string> wantPaths;
  } cases[] = {
      {"two redirects are followed",
       {{"/s", FakeReply::redirect(307, "/r1")},
        {"/r1", FakeReply::redirect(302, "r2")},  // relative to /r1
        {"/r2", FakeReply::json(200, {{"ok", true}})}},
       200,
       {"/s", "/r1", "/r2"}},
      {"the third redirect is returned",
       {{"/s", FakeReply::redirect(307, "/r1")},
        {"/r1", FakeReply::redirect(307, "/r2")},
        {"/r2", FakeReply::redirect(307, "/r3")},
        {"/r3", FakeReply::json(200, {})}},
       307,
       {"/s", "/r1", "/r2"}},
      {"a loop ends after two", {{"/s", FakeReply::redirect(302, "/s")}}, 302, {"/s", "/s", "/s"}},
      {"no Location is no redirect", {{"/s", FakeReply::json(302, {{"error", "x"}})}}, 302, {"/s"}},
      {"300 is not followed", {{"/s", FakeReply::redirect(300, "/r1")}}, 300, {"/s"}},
      {"plain http off the machine is not followed",
       {{"/s", FakeReply::redirect(302, "http://0.0.0.0:" + port + "/r1")}},
       302,
       {"/s"}},
      {"plain http to a numeric spelling of loopback is not followed",
       {{"/s", FakeReply::redirect(307, "http://0x7f000001:" + port + "/r1")}},
       307,
       {"/s"}},
      {"to another controller on this machine", {{"/s", FakeReply::redirect(308, (*other)->url() + "/s")}}, 404, {"/s"}},
      {"https targets are followed; a failing one is a transport error",
       {{"/s", FakeReply::redirect(307, "https://127.0.0.1:" + std::to_string(testing::freeTCPPort()) + "/r1")}},
       0,
       {"/s"}},
  };
  for (auto& c : cases) {
    fc->clearRules();
    fc->clearRequests();
    for (auto& [path, reply] : c.replies) answer(path, reply);
    CtlReply r = ctl(at(fc->url()), "POST", "/s", nullptr, "");
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    EXPECT_EQ(bool(r.err), c.wantStatus == 0) << c.name << ": " << r.err.message();
    std::vector<std::string> paths;
    // Only the first controller's requests are collected, so a hop to another controller is
    // missing from wantPaths.
    for (const auto& q : fc->requests()) paths.push_back(q.path);
    EXPECT_EQ(paths, c.wantPaths) << c.name;
  }
  // The other controller has no rules, hence the 404 in its case. It is not cleared between cases,
  // so this one request covers the whole table.
  EXPECT_EQ((*other)->requests().size(), 1u);
}

TEST_F(Ctl, CredentialOnlyToTheSameHost) {
  // A second controller on another port of the same host, and one on another loopback address.
  auto samehost = FakeController::start();
  // Port 0 lets the system pick a free port.
  auto otherhost = FakeController::start({"127.0.0.2:0", false});
  ASSERT_TRUE(samehost.ok() && otherhost.ok());
  const std::string port = std::to_string(fc->port());
  struct Case {
    const char* name;
    std::string first, second;  // redirect targets of /s and of the first target
    std::vector<bool> wantToken;  // per request made, in order, over all controllers
  } cases[] = {
      {"same host, other port", (*samehost)->url() + "/a", "", {true, true}},
      {"other address", (*otherhost)->url() + "/a", "", {true, false}},
      {"other name for the same address", "http://localhost:" + port + "/a", "", {true, false}},
      {"dropped once, dropped for good", "http://localhost:" + port + "/a", "http://127.0.0.1:" + port + "/b",
       {true, false, false}},
  };
  for (const auto& c : cases) {
    // A case can reach any of the three controllers, so all of them are emptied.
    for (auto* f : {fc.get(), samehost->get(), otherhost->get()}) {
      f->clearRules();
      f->clearRequests();
    }
    answer("/s", FakeReply::redirect(307, c.first));
    // /a and /b are set on all three because the redirect targets decide which one gets asked.
    for (auto* f : {fc.get(), samehost->get(), otherhost->get()}) {
      f->addRule(FakeRule{"", "/a", "", -1, c.second.empty() ? FakeReply::json(200, {}) : FakeReply::redirect(307, c.second)});
      f->addRule(FakeRule{"", "/b", "", -1, FakeReply::json(200, {})});
    }
    CtlReply r = ctl(at(fc->url()), "POST", "/s", nullptr, "secret");
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.status, 200) << c.name;

    std::vector<FakeRequest> all;
    for (auto* f : {fc.get(), samehost->get(), otherhost->get()})
      for (auto& q : f->requests()) all.push_back(q);
    // The requests come from three separate lists; sorting by arrival time restores the order of
    // the hops.
    std::sort(all.begin(), all.end(), [](const FakeRequest& a, const FakeRequest& b) { return a.at < b.at; });
    std::vector<bool> got;
    for (const auto& q : all) {
      got.push_back(q.hasHeader("Authorization"));
      if (q.hasHeader("Authorization")) {
        EXPECT_EQ(q.header("Authorization"), "Bearer secret") << c.name;
      }
    }
    // In the last case /s has the token, /a on localhost does not, and /b stays without it
    // although it is back on the first host, giving true, false, false.
    EXPECT_EQ(got, c.wantToken) << c.name;
  }
}

}  // namespace
}  // namespace tavrin
