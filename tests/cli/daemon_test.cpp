// The real daemon, black-box: start-up, its files, the listener, the guard
// and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "http/client.h"
#include "net/tcp.h"
#include "support/daemon_process.h"
#include "support/process.h"
#include "util/json.h"

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Masking with 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky
// bits, so the result compares directly with 0600u. The struct starts zeroed, so a path that
// cannot be read gives 0 and fails such a comparison.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Adds the empty line that ends the head, so callers end each header line with \r\n and leave the
// empty line out. A failed exchange is recorded as a non-fatal failure and yields a default reply,
// so the caller's own checks still run.
http::ClientReply request(const DaemonProcess& d, const std::string& head, const std::string& body = "") {
  auto r = http::exchange(d.addr(), head + "\r\n" + body, http::Clock::now() + 5s);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : http::ClientReply{};
}

}  // namespace

TEST(Daemon, FirstStartSecondDaemonAndShutdown) {
  DaemonProcess d;
  ASSERT_TRUE(d.start()) << d.err();

  // The state file: identity and null networks, private.
  auto st = parseJSON(readFile(d.state() + "/state.json"));
  ASSERT_TRUE(st);
  std::string pub = (*st)["identity"]["public_key"];
  // Padded base64 turns 32 bytes into 44 characters: ten groups of three bytes and one of two make
  // eleven groups of four characters.
  EXPECT_EQ(pub.size(), 44u);
  // The file holds null when there are no networks, while the /status reply for the same state has
  // an empty array, which the guard test looks for.
  EXPECT_TRUE((*st)["networks"].is_null());
  EXPECT_EQ(modeOf(d.state() + "/state.json"), 0600u);
  EXPECT_EQ(modeOf(d.state()), 0700u);
  // regex_match has to cover the whole text, so a newline after the token would fail here too. 48
  // hex digits stand for 24 bytes.
  EXPECT_TRUE(std::regex_match(d.token(), std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(modeOf(d.state() + "/authtoken"), 0600u);  // no group "admin" on these machines

  auto info = runTavrin({"-j", "info"}, d.env());
  ASSERT_EQ(info.status, 0) << info.err;
  auto reply = parseJSON(info.out);
  std::string id = (*reply)["device_id"];
  // Comparing the whole output, with the id that a client command got from the daemon, also shows
  // that nothing else was printed at start-up.
  EXPECT_EQ(d.out(), "tavrin 0.1.0 daemon running, device " + id + " (0 network(s))\n");

  // A second daemon fails at the listener and leaves the token alone.
  std::string token = d.token();
  // The same environment gives the second daemon the same state directory and the same address as
  // the first, which is still running.
  auto second = runTavrin({"daemon"}, d.env());
  EXPECT_EQ(second.status, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test. What follows
  // the last colon is left open.
  EXPECT_EQ(second.err.rfind("error: cannot listen on " + d.addr() + " (is another tavrin daemon running?): ", 0), 0u)
      << second.err;
  // The running daemon's clients read their token from this file, so a failed start that rewrote
  // it would lock them out.
  EXPECT_EQ(d.token(), token);

  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(d.out(), "tavrin 0.1.0 daemon running, device " + id + " (0 network(s))\nshutting down, closing tunnels...\n");

  // A restart keeps the identity.
  ASSERT_TRUE(d.start());
  EXPECT_NE(d.out().find(id), std::string::npos);
}

// The temporary files of saves that a killed daemon left half-written go at the next start;
// nothing else in the state directory does.
TEST(Daemon, LeftoverTemporaryFilesGoAtStart) {
  DaemonProcess d;
  ASSERT_TRUE(d.start()) << d.err();
  // This first run exists to create the state directory. The daemon is stopped again so that the
  // files are planted while nothing is using it.
  EXPECT_EQ(d.stop(), 0);
  struct stat dir {};
  ASSERT_EQ(stat(d.state().c_str(), &dir), 0);
  const std::string leftovers[] = {"state.json.0123456789ab.tmp", "state.json.fedcba987654.tmp",
                                   "authtoken.00000000abcd.tmp"};
  // Near misses: the first has a known base name but no hex part and .tmp ending, the second has
  // that ending but a base name other than state.json or authtoken.
  const std::string others[] = {"state.json.old", "notes.0123456789ab.tmp"};
  auto plant = [&](const std::string& name) {
    writeFile(d.state() + "/" + name, std::string(4096, 'x'));
    // Files written by the test belong to whoever runs it. With the directory's owner and group
    // they look like the daemon's own, so ownership cannot decide what is removed.
    EXPECT_EQ(chown((d.state() + "/" + name).c_str(), dir.st_uid, dir.st_gid), 0);
  };
  for (const auto& name : leftovers) plant(name);
  for (const auto& name : others) plant(name);
  ASSERT_TRUE(d.start()) << d.err();
  // Checked without waiting, so the removal must be finished by the time start() returns.
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(d.state() + "/" + name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(d.state() + "/" + name)) << name;
}

TEST(Daemon, GuardRefusesBrowsersForeignHostsAndBadTokens) {
  DaemonProcess d;
  ASSERT_TRUE(d.start()) << d.err();
  std::string tok = d.token();
  // The rows also fix the order of the checks: Origin, Host, token, then path. /nope with a
  // foreign Origin and Host gets the browser error, /nope with a wrong token gets 401, and only a
  // good token brings 404. The port in Host is not compared, since localhost:1 gets as far as the
  // token check, but the name is case-sensitive and a zone is refused even on ::1. The token cut
  // to 47 characters plus "x" has the right length yet can never match, because x is no hex digit.
  struct Case {
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nX-Tavrin-Token: " + tok + "\r\n", 403,
       "{\"error\":\"browser requests are not allowed\"}\n"},
      {"GET /nope HTTP/1.1\r\nHost: evil.example\r\nOrigin: https://evil.example\r\n", 403,
       "{\"error\":\"browser requests are not allowed\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: example.com:8744\r\nX-Tavrin-Token: " + tok + "\r\n", 403, "{\"error\":\"bad host\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: LOCALHOST:8744\r\nX-Tavrin-Token: " + tok + "\r\n", 403, "{\"error\":\"bad host\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: 192.168.1.5:8744\r\nX-Tavrin-Token: " + tok + "\r\n", 403, "{\"error\":\"bad host\"}\n"},
      {"GET http://example.com/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: " + tok + "\r\n", 403, "{\"error\":\"bad host\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: [fe80::1%25lo]:8744\r\nX-Tavrin-Token: " + tok + "\r\n", 403, "{\"error\":\"bad host\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: [::1%25lo]\r\nX-Tavrin-Token: " + tok + "\r\n", 403, "{\"error\":\"bad host\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n", 401, "{\"error\":\"bad token\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: [::1]\r\nX-Tavrin-Token: \r\n", 401, "{\"error\":\"bad token\"}\n"},
      {"GET /status HTTP/1.1\r\nHost: localhost:1\r\nX-Tavrin-Token: " + tok.substr(0, 47) + "x\r\n", 401, "{\"error\":\"bad token\"}\n"},
      {"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: wrong\r\n", 401, "{\"error\":\"bad token\"}\n"},
      {"GET /nope HTTP/1.1\r\nHost: [::1]:8744\r\nX-Tavrin-Token: " + tok + "\r\n", 404, "404 page not found\n"},
      // The head may take all of its 16,384 bytes in one field.
      {"GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: " + tok + "\r\nX-Big: " + std::string(15000, 'b') +
           "\r\n",
       404, "404 page not found\n"},
      {"GET /status/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: " + tok + "\r\n", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    // Requests that pass the guard, as the 404 rows do, would otherwise keep their connection
    // open.
    auto r = request(d, c.head + "Connection: close\r\n");
    EXPECT_EQ(r.status, c.status) << c.head;
    EXPECT_EQ(r.body, c.body) << c.head;
    // The 404 body is plain text, so the JSON type is expected of the guard's refusals only.
    if (c.status != 404) {
      EXPECT_EQ(http::headerValue(r.headers, "Content-Type"), "application/json");
    }
  }
  // HTTP/1.0 without a Host header is judged by its token alone; any method is served.
  auto r = request(d, "DELETE /status HTTP/1.0\r\nX-Tavrin-Token: " + tok + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"networks\":[]"), std::string::npos) << r.body;
}

TEST(Daemon, GuardRefusalsEndTheConnection) {
  DaemonProcess d;
  ASSERT_TRUE(d.start()) << d.err();
  std::string tok = d.token();
  // Kept-alive requests the guard refuses: the reply says it closes, and it does.
  const std::string heads[] = {
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: wrong\r\n",
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: null\r\nX-Tavrin-Token: " + tok + "\r\n",
      "GET /status HTTP/1.1\r\nHost: example.com\r\nX-Tavrin-Token: " + tok + "\r\n",
  };
  for (const auto& head : heads) {
    // A raw connection is used here because the test must see the end of the stream itself, and
    // none of the heads asks for it.
    auto c = dialTCP(Context::withTimeout(Context(), 2s), "tcp", d.addr());
    ASSERT_TRUE(c) << c.error().message();
    std::string ask = head + "\r\n";
    (*c)->setDeadline(Clock::now() + 5s);
    // write returns an error object, which is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE((*c)->write(ask.data(), ask.size()));
    std::string got;
    char buf[4096];
    for (int i = 0; i < 100; ++i) {  // until the daemon closes or the deadline passes
      auto n = (*c)->read(buf, sizeof buf);
      if (!n || *n == 0) {
        // A read of 0 bytes is the expected end of stream and passes. An error, such as the
        // deadline passing on a connection left open, fails here.
        EXPECT_TRUE(n) << "no end of stream: " << n.error().message() << "\n" << head;
        break;
      }
      got.append(buf, *n);
    }
    // The prefix accepts both 401 and 403, as the four heads are refused for different reasons.
    EXPECT_EQ(got.rfind("HTTP/1.1 4", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  // A request with the token keeps its connection.
  auto c = dialTCP(Context::withTimeout(Context(), 2s), "tcp", d.addr());
  ASSERT_TRUE(c);
  std::string ask = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tavrin-Token: " + tok + "\r\n\r\n";
  (*c)->setDeadline(Clock::now() + 5s);
  ASSERT_FALSE((*c)->write(ask.data(), ask.size()));
  char buf[4096];
  auto n = (*c)->read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  EXPECT_EQ(std::string(buf, *n).find("Connection: close"), std::string::npos);
}

TEST(Daemon, StartUpRefusals) {
  TempDir dir;
  // A wildcard address, a host name and a port without a host: all three are refused with the same
  // message, which quotes the value as given.
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {{{"TAVRIN_API", "0.0.0.0:8744"}}, "TAVRIN_API must be a loopback address (127.0.0.1 or [::1]), got \"0.0.0.0:8744\""},
      {{{"TAVRIN_API", "example:8744"}}, "TAVRIN_API must be a loopback address (127.0.0.1 or [::1]), got \"example:8744\""},
      {{{"TAVRIN_API", "8744"}}, "TAVRIN_API must be a loopback address (127.0.0.1 or [::1]), got \"8744\""},
  };
  for (auto& c : cases) {
    Env env = c.env;
    env["TAVRIN_STATE"] = dir / "s";
    // With this set, the address error is expected whichever user runs the test. The root check
    // further down sets it to the empty string instead.
    env["TAVRIN_NOROOT"] = "1";
    auto r = runTavrin({"daemon"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    // The refusal must come before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "s"));
  }
  // Only root can switch to another user, so this part is skipped for everyone else.
  if (geteuid() == 0) {
    auto r = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", TAVRIN_BINARY, "daemon"},
                 {{"TAVRIN_STATE", dir / "s"}, {"TAVRIN_NOROOT", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: the daemon needs root/administrator rights (run: sudo tavrin daemon)\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "s"));
  }
}

TEST(Daemon, ExistingFilesAreReusedOrRefused) {
  DaemonProcess d;
  // The directory is made before the daemon's first start so that a token file can already be
  // waiting in it.
  std::filesystem::create_directories(d.state());
  // A good token with blanks around it is used and left as it is.
  std::string padded = "  " + std::string(40, 'Z') + "\n";
  writeFile(d.state() + "/authtoken", padded);
  ASSERT_TRUE(d.start());
  auto r = request(d, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Tavrin-Token: " + std::string(40, 'Z') + "\r\n");
  EXPECT_EQ(r.status, 200);
  // token() gives the file's text as it is, blanks included, while the request above sent only the
  // 40 letters.
  EXPECT_EQ(d.token(), padded);
  EXPECT_EQ(d.stop(SIGINT), 0);

  // Too short: replaced.
  writeFile(d.state() + "/authtoken", std::string(31, 'a'));
  ASSERT_TRUE(d.start());
  // The 31 characters were valid hex, so length alone ruled them out. As 40 were accepted above,
  // the shortest accepted length lies between 32 and 40.
  EXPECT_TRUE(std::regex_match(d.token(), std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(d.stop(), 0);

  // A state file that is not JSON of the right shape stops the daemon and is left untouched.
  for (const char* bad : {"", "{\"identity\": {\"public_key\": 5}}", "{\"networks\": [", "[1,2]"}) {
    // In turn: an empty file, a field of the wrong type, JSON cut off in the middle, and an array
    // where an object belongs.
    writeFile(d.state() + "/state.json", bad);
    auto res = runTavrin({"daemon"}, d.env());
    EXPECT_EQ(res.status, 1) << bad;
    EXPECT_NE(res.err.find("state file " + d.state() + "/state.json is not valid: "), std::string::npos) << res.err;
    EXPECT_EQ(readFile(d.state() + "/state.json"), bad);
  }

  // A token file that is a directory gives a clear error, not a crash.
  std::filesystem::remove(d.state() + "/state.json");
  // The loop's last bad state.json is removed first, or its error could stop the daemon before the
  // token is looked at. The token file has to go too, because a directory cannot be created over
  // it.
  std::filesystem::remove(d.state() + "/authtoken");
  // The inner directory keeps authtoken from being empty, so a plain remove or rmdir cannot clear
  // it away.
  std::filesystem::create_directories(d.state() + "/authtoken/x");
  auto res = runTavrin({"daemon"}, d.env());
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("authtoken"), std::string::npos) << res.err;
}

TEST(Daemon, HostileClientsDoNotDisturbOthers) {
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  std::string tok = d.token();
  // Garbage that never ends a head and a sender that stalls mid-head stay open
  // while others are served; a huge head and a body without Content-Length too.
  auto garbage = dialTCP(Context::withTimeout(Context(), 1s), "tcp", d.addr());
  auto stalled = dialTCP(Context::withTimeout(Context(), 1s), "tcp", d.addr());
  ASSERT_TRUE(garbage && stalled);
  // The noise holds no line end at all, and the partial request stops inside a header name, so
  // neither head is ever complete.
  const std::string noise(1000, '\x01'), partial = "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
  (void)(*garbage)->write(noise.data(), noise.size());
  (void)(*stalled)->write(partial.data(), partial.size());
  // 17,000 bytes in one field exceed the 16,384 allowed for a head, while the 15,000 in the guard
  // test fit. No token is sent, yet the answer is 431 and not 401, so the size limit applies
  // before the guard.
  auto big = request(d, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(17000, 'a') + "\r\n");
  EXPECT_EQ(big.status, 431);
  // With no Content-Length the seven body bytes are not announced, and the request must be
  // answered without waiting for a body.
  auto nobody = request(d, "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Tavrin-Token: " + tok + "\r\n", "{\"x\":1}");
  EXPECT_EQ(nobody.status, 200);
  // The garbage and stalled connections are still open here, so a daemon that served one
  // connection at a time would not answer.
  auto ok = runTavrin({"status"}, d.env());
  EXPECT_EQ(ok.status, 0) << ok.err;
  (void)(*garbage)->close();
  (void)(*stalled)->close();
  EXPECT_EQ(d.stop(), 0);
}

TEST(Daemon, RequestBodiesAreReadLeniently) {
  DaemonProcess d;
  ASSERT_TRUE(d.start()) << d.err();
  std::string head = "Host: 127.0.0.1\r\nConnection: close\r\nX-Tavrin-Token: " + d.token() + "\r\n";
  // Content-Length is computed from the body, so it is right for the empty body and for the
  // 70,000-byte one alike.
  auto post = [&](const std::string& path, const std::string& body) {
    return request(d, "POST " + path + " HTTP/1.1\r\n" + head + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                     body);
  };
  std::string big = "{\"NetworkID\":\"0123456789abcdef\",\"pad\":\"" + std::string(70000, 'x') + "\"}";
  // Field names match in any case: "networkid" is accepted, so that join gets as far as the
  // controller check. A number as the ID counts as no valid ID. /leave gives the same 404 for the
  // big body and for [1,2], so that row shows only that size is no reason for refusal. Text after
  // the closing brace and values of the wrong type are tolerated as well.
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"/join", "", 400, "{\"error\":\"Network ID must be 16 hex characters\"}\n"},
      {"/join", "not json", 400, "{\"error\":\"Network ID must be 16 hex characters\"}\n"},
      {"/join", "{\"networkid\":\"0123456789abcdef\",\"controller\":\"http://192.0.2.1\"}", 400,
       "{\"error\":\"the controller address must start with https://\"}\n"},
      {"/join", "{\"NetworkID\":12,\"Controller\":\"https://x\"}", 400, "{\"error\":\"Network ID must be 16 hex characters\"}\n"},
      {"/leave", big, 404, "{\"error\":\"Not a member of that network\"}\n"},
      {"/leave", "[1,2]", 404, "{\"error\":\"Not a member of that network\"}\n"},
      {"/use-exit", "{\"NetworkID\":\"0123456789abcdef\"} trailing", 404, "{\"error\":\"Not a member of that network\"}\n"},
      {"/exit-offer", "{\"NetworkID\":null,\"On\":\"yes\"}", 404, "{\"error\":\"Not a member of that network\"}\n"},
      {"/proxy-mode", "{}", 404, "{\"error\":\"Not a member of that network\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    // Cutting the body to 60 characters keeps the 70,000-byte one out of the failure message.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body.substr(0, 60);
  }
  // No key pair is made for a refused join: the identity is the one from start-up.
  auto st = parseJSON(readFile(d.state() + "/state.json"));
  // Still null as after a first start, so none of the refused joins left an entry behind.
  EXPECT_TRUE((*st)["networks"].is_null());
}
