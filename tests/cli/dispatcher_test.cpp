// The command line as users type it: banner, usage errors, statuses, and the
// exact request each command sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/fake_daemon.h"
#include "net/tcp.h"
#include "util/json.h"

using namespace tavrin;
using namespace tavrin::testing;
using http::headerCount;
using http::headerValue;

namespace {

// getline gives no empty entry for the newline that ends the text, so 23 printed rows give 23
// elements with or without it. A test that cares about the final newline has to check it
// separately.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The name expected when join gets no --name. The buffer is zeroed and one byte is held back, so
// even a truncated name ends in NUL, and a failed call leaves it empty and yields "device".
// "box.local" becomes "box", while a bare ".local" is kept because the suffix must follow at least
// one character.
std::string localHostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  std::string h = buf;
  if (h.size() > 6 && h.substr(h.size() - 6) == ".local") h.resize(h.size() - 6);
  return h.empty() ? "device" : h;
}

}  // namespace

TEST(Dispatcher, BannerLayout) {
  // The first element is spelled out as a vector because the element type is deduced from it; the
  // bare brace lists after it have no type of their own.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-j"}, {"help"}, {"-h"}, {"--help"}}) {
    auto r = runTavrin(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto l = lines(r.out);
    // Fatal on purpose: the fixed indexes below, up to l[22], need all the rows to be there.
    ASSERT_EQ(l.size(), 23u);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(l[0], "Ulmar Tavrin 0.1.0: private mesh networking");
    EXPECT_EQ(l[22], "  -j    JSON output");
    // Where each description starts (1-based column), as laid out for the eye.
    struct Col {
      // line is a 0-based index into l, while column counts from 1.
      size_t line, column;
    } cols[] = {{5, 56}, {6, 56}, {7, 56}, {8, 56}, {9, 56}, {10, 59}, {11, 59}, {12, 59},
                {13, 57}, {14, 56}, {15, 56}, {16, 56}, {17, 56}, {18, 56}, {19, 56}};
    for (const auto& c : cols) {
      const std::string& s = l[c.line];
      // The search starts at 2 to step over the row's indent, then takes the first double space as
      // the gap before the description. Column 56 therefore means index 55. A row without such a
      // gap gives npos and fails the check.
      EXPECT_EQ(s.find_first_not_of(' ', s.find("  ", 2)), c.column - 1) << s;
    }
    EXPECT_EQ(l[4].size(), 87u);
  }
  // Command words are case-sensitive: "help" exits 0, but "HELP" counts as unknown. Unknown words
  // still print the whole banner on standard output, and only the status, 2, tells the two apart.
  for (const char* unknown : {"HELP", "Status", "frobnicate", "-x"}) {
    auto r = runTavrin({unknown});
    EXPECT_EQ(r.status, 2) << unknown;
    EXPECT_EQ(lines(r.out).size(), 23u);
  }
  for (const char* v : {"version", "-v", "--version"}) {
    // A leading -j is accepted here but changes nothing: the version stays a bare line of text.
    auto r = runTavrin({"-j", v});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0.1.0\n");
  }
}

// The banner byte for byte, against the copy kept beside this test (its version written as
// "{version}"): the command table builds it, and no row may shift a column or a word of it.
TEST(Dispatcher, BannerMatchesTheSavedCopy) {
  std::string want = readFile(std::string(TAVRIN_SOURCE_DIR) + "/tests/cli/banner.txt");
  ASSERT_FALSE(want.empty());
  auto version = runTavrin({"version"});
  ASSERT_EQ(version.status, 0);
  // An empty output would make size() - 1 below wrap around.
  ASSERT_FALSE(version.out.empty());
  // Drops the newline from the version output and puts the rest in place of the 9 characters of
  // "{version}". The saved copy must contain that marker, as replace throws when find returns
  // npos.
  want.replace(want.find("{version}"), 9, version.out.substr(0, version.out.size() - 1));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"help"}, {"frobnicate"}}) {
    auto r = runTavrin(args);
    EXPECT_EQ(r.out, want);
  }
}

// Wrong arguments must be caught before any connection is made. A working daemon is offered to
// each run, so a request sent by mistake would be recorded and seen by the last check.
TEST(Dispatcher, UsageErrorsSendNothing) {
  FakeDaemon d;
  struct Case {
    std::vector<std::string> args;
    // An empty network id counts as a missing one, and on|off is matched exactly, so "ON" is
    // refused. With -j the message is still plain text on standard error.
    std::string message;
  } cases[] = {
      {{"join"}, "usage: tavrin join <network-id> [--controller URL] [--name NAME] [--session TOKEN]"},
      {{"join", "--name", "x", ""}, "usage: tavrin join <network-id> [--controller URL] [--name NAME] [--session TOKEN]"},
      {{"leave"}, "usage: tavrin leave <network-id>"},
      {{"use-exit", "abc"}, "usage: tavrin use-exit <network-id> <device-id|auto|off>"},
      {{"exit-node", "abc", "ON"}, "usage: tavrin exit-node <network-id> on|off"},
      {{"exit-node", "abc"}, "usage: tavrin exit-node <network-id> on|off"},
      {{"lockdown", "abc", "yes"},
       "usage: tavrin lockdown <network-id> on|off   (on = block internet traffic outside the exit, even while tavrin is down)"},
      {{"proxy-exit", "abc"}, "usage: tavrin proxy-exit <network-id> <device-id|off>"},
      {{"proxy-mode", "abc", "yes"},
       "usage: tavrin proxy-mode <network-id> on|off   (on = join with no network adapter; apps use a local proxy)"},
      {{"proxy-node", "abc"}, "usage: tavrin proxy-node <network-id> on|off   (offer this device as a proxy exit)"},
      {{"service"}, "usage: tavrin service install|uninstall"},
  };
  for (auto& c : cases) {
    for (bool json : {false, true}) {
      // Works on a copy, so that inserting "-j" leaves the table's own arguments as they are.
      auto args = c.args;
      if (json) args.insert(args.begin(), "-j");
      auto r = runTavrin(args, d.env());
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.err, "error: " + c.message + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_TRUE(d.taken().empty());
}

// The cases cover how flags and environment combine: flags may stand before or after the id, with
// one dash or two, and the last of a repeated flag wins. A value may itself begin with a dash, as
// "-tok" does. The id is lowercased, and trailing slashes are cut from the controller address
// whether it comes from a flag or from TAVRIN_CONTROLLER.
TEST(Dispatcher, JoinFlagsAndBody) {
  FakeDaemon d;
  std::string host = localHostname();
  struct Case {
    std::vector<std::string> args;
    Env env;
    Json want;
  } cases[] = {
      {{"join", "0123456789ABCDEF", "--name", "laptop"},
       {},
       {{"NetworkID", "0123456789abcdef"}, {"Controller", "https://controller.ulmartavrin.net"}, {"Name", "laptop"}, {"Session", ""}}},
      {{"join", "--name", "laptop", "0123456789abcdef", "extra"},
       {{"TAVRIN_CONTROLLER", "http://127.0.0.1:9/"}, {"TAVRIN_SESSION", "s3"}},
       {{"NetworkID", "0123456789abcdef"}, {"Controller", "http://127.0.0.1:9"}, {"Name", "laptop"}, {"Session", "s3"}}},
      {{"join", "-controller=https://c.example///", "-name=a", "--name=b", "ID1", "--session", "-tok"},
       {},
       {{"NetworkID", "id1"}, {"Controller", "https://c.example"}, {"Name", "b"}, {"Session", "-tok"}}},
      {{"join", "x"}, {}, {{"NetworkID", "x"}, {"Controller", "https://controller.ulmartavrin.net"}, {"Name", host}, {"Session", ""}}},
  };
  for (auto& c : cases) {
    Env env = d.env();
    // Adds the case's variables to the two from d.env(), which are still needed to lead the
    // command to this fake daemon and its token.
    env.insert(c.env.begin(), c.env.end());
    auto r = runTavrin(c.args, env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto got = d.taken();
  // The commands ran one after another, so request i belongs to case i. The count is fatal because
  // the loop indexes the table by it.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/join");
    auto body = parseJSON(got[i].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(toGeneric(*body), cases[i].want) << got[i].body;
    // Compact, keys in ascending order.
    EXPECT_EQ(got[i].body, encodeJSON(cases[i].want));
  }

  // Bad flags exit 2 through the flag parser; help exits 0; neither sends anything.
  struct FlagCase {
    std::vector<std::string> args;
    int status;
  } flagCases[] = {{{"join", "abc", "--name"}, 2}, {{"join", "abc", "--bogus", "1"}, 2}, {{"join", "---name=x", "abc"}, 2},
                   {{"join", "abc", "-h"}, 0},     {{"join", "--help"}, 0},            {{"join", "-help", "abc"}, 0}};
  for (auto& c : flagCases) {
    auto r = runTavrin(c.args, d.env());
    EXPECT_EQ(r.status, c.status) << c.args[2];
    EXPECT_NE(r.err.find("-controller"), std::string::npos) << r.err;  // the flag summary
    EXPECT_NE(r.err.find("account session token (only for networks that require sign-in)"), std::string::npos);
  }
  // taken() returns everything recorded since the start, so an unchanged total means that none of
  // the flag cases sent a request.
  EXPECT_EQ(d.taken().size(), std::size(cases));
}

// Network ids are lowercased before sending. For use-exit, "off", "none" and "direct" in any case
// all become an empty DeviceID. For proxy-exit, "none" does so too, but "direct" is sent as a
// value of its own. The commands exit-node and proxy-node post to /exit-offer and /proxy-offer, so
// path and command name differ there.
TEST(Dispatcher, CommandsNormaliseWhatTheySend) {
  FakeDaemon d;
  struct Case {
    std::vector<std::string> args;
    std::string method, path, body;
  } cases[] = {
      {{"status"}, "GET", "/status", ""},
      {{"status", "-j"}, "GET", "/status", ""},
      {{"info"}, "GET", "/status", ""},
      {{"listnetworks"}, "GET", "/status", ""},
      {{"peers", "ABC"}, "GET", "/status", ""},
      {{"leave", "ABCDEF0123456789", "extra"}, "POST", "/leave", R"({"NetworkID":"abcdef0123456789"})"},
      {{"use-exit", "N", "OFF"}, "POST", "/use-exit", R"({"DeviceID":"","NetworkID":"n"})"},
      {{"use-exit", "N", "none"}, "POST", "/use-exit", R"({"DeviceID":"","NetworkID":"n"})"},
      {{"use-exit", "N", "Direct"}, "POST", "/use-exit", R"({"DeviceID":"","NetworkID":"n"})"},
      {{"use-exit", "N", "AUTO"}, "POST", "/use-exit", R"({"DeviceID":"auto","NetworkID":"n"})"},
      {{"use-exit", "N", "AbCdEf0123"}, "POST", "/use-exit", R"({"DeviceID":"abcdef0123","NetworkID":"n"})"},
      {{"proxy-exit", "N", "direct"}, "POST", "/proxy-exit", R"({"DeviceID":"direct","NetworkID":"n"})"},
      {{"proxy-exit", "N", "NONE"}, "POST", "/proxy-exit", R"({"DeviceID":"","NetworkID":"n"})"},
      {{"exit-node", "N", "on"}, "POST", "/exit-offer", R"({"NetworkID":"n","On":true})"},
      {{"lockdown", "N", "off"}, "POST", "/lockdown", R"({"NetworkID":"n","On":false})"},
      {{"proxy-mode", "N", "off"}, "POST", "/proxy-mode", R"({"NetworkID":"n","On":false})"},
      {{"proxy-node", "N", "on"}, "POST", "/proxy-offer", R"({"NetworkID":"n","On":true})"},
  };
  for (auto& c : cases) EXPECT_EQ(runTavrin(c.args, d.env()).status, 0) << c.args[0];
  auto got = d.taken();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, cases[i].method);
    EXPECT_EQ(got[i].path, cases[i].path);
    EXPECT_EQ(got[i].body, cases[i].body);
    EXPECT_EQ(headerValue(got[i].headers, "X-Tavrin-Token"), "0123456789abcdef0123456789abcdef0123456789abcdef");
    // Even the POST requests with a JSON body carry no Content-Type.
    EXPECT_EQ(headerCount(got[i].headers, "Content-Type"), 0u);
    EXPECT_EQ(headerValue(got[i].headers, "Host"), d.addr);
  }
}

TEST(Client, RefusedRepliesInTextAndJson) {
  FakeDaemon d;
  struct Case {
    int status;
    std::string body, text, json;
  } cases[] = {
      {401, R"({"error":"bad token"})", "error: bad token\n", "{\n  \"error\": \"bad token\"\n}\n"},
      {403, R"({"authorized":false})", "error: <nil>\n", "{\n  \"authorized\": false\n}\n"},
      {502, R"({"error":null,"n":2.0})", "error: <nil>\n", "{\n  \"error\": null,\n  \"n\": 2\n}\n"},
      {500, "not json", "error: <nil>\n", "{}\n"},
      {404, R"({"error":"a<b"})", "error: a<b\n", "{\n  \"error\": \"a\\u003cb\"\n}\n"},
  };
  for (auto& c : cases) {
    // The programmed reply stays until it is changed, so the text run and the -j run of a case
    // both receive it.
    d.replyStatus = c.status;
    d.replyBody = c.body;
    auto r = runTavrin({"leave", "x"}, d.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.text);
    EXPECT_EQ(r.out, "");
    r = runTavrin({"-j", "leave", "x"}, d.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.json);
    EXPECT_EQ(r.err, "");
  }
  // A 200 whose body is not JSON still succeeds.
  d.replyStatus = 200;
  d.replyBody = "<html>";
  EXPECT_EQ(runTavrin({"-j", "status"}, d.env()).status, 0);
}

TEST(Client, TokenFileIsTrimmedAndAnEmptyOneStillSent) {
  FakeDaemon d("  tok-with-spaces\n");
  EXPECT_EQ(runTavrin({"status"}, d.env()).status, 0);
  // Replacing the file between two runs works because each run reads the token afresh.
  writeFile(d.state / "authtoken", "");
  EXPECT_EQ(runTavrin({"status"}, d.env()).status, 0);
  auto got = d.taken();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(headerValue(got[0].headers, "X-Tavrin-Token"), "tok-with-spaces");
  // The count shows that the header itself was sent; the next check is about its value.
  EXPECT_EQ(headerCount(got[1].headers, "X-Tavrin-Token"), 1u);
  EXPECT_EQ(headerValue(got[1].headers, "X-Tavrin-Token"), "");
}

TEST(Client, LocalFailuresInTextAndJson) {
  TempDir state;
  int port = freeTCPPort();
  std::string down =
      "the tavrin daemon is not running. Start it with: sudo tavrin service install   (or: sudo tavrin daemon)";
  // With a readable token in place, the cases using this directory get past the token step and
  // fail on the address or the connection instead. The "nowhere" case expects the token message
  // although its address is valid, so the token is read before connecting.
  writeFile(state / "authtoken", "t");
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {{{"TAVRIN_STATE", state.path()}, {"TAVRIN_API", "0.0.0.0:8744"}},
       "TAVRIN_API must be a loopback address, got \"0.0.0.0:8744\""},
      {{{"TAVRIN_STATE", state.path()}, {"TAVRIN_API", "8744"}}, "TAVRIN_API must be a loopback address, got \"8744\""},
      {{{"TAVRIN_STATE", state / "nowhere"}, {"TAVRIN_API", "127.0.0.1:1"}},
       "cannot read the daemon token (open " + state / "nowhere" + "/authtoken: No such file or directory). Is the daemon installed? Try: sudo tavrin service install"},
      {{{"TAVRIN_STATE", state.path()}, {"TAVRIN_API", "127.0.0.1:" + std::to_string(port)}}, down},
  };
  for (auto& c : cases) {
    auto r = runTavrin({"status"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + c.message + "\n");
    r = runTavrin({"-j", "peers"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // The expected text goes through the encoder because some messages contain quotes, which must
    // appear escaped in the JSON.
    EXPECT_EQ(r.out, encodeJSON(Json{{"error", c.message}}, JsonStyle{.indent = true}) + "\n");
  }
  // A token "file" that is a directory is reported, not a crash.
  TempDir other;
  // A directory can be opened for reading, but reading from it fails. The message therefore says
  // "(read " where a missing file gives "(open ".
  mkdir((other / "authtoken").c_str(), 0700);
  auto r = runTavrin({"status"}, {{"TAVRIN_STATE", other.path()}, {"TAVRIN_API", "127.0.0.1:1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read the daemon token (read "), std::string::npos) << r.err;
}

TEST(Client, DaemonThatNeverAnswersTimesOut) {
  // Accepts connections (the kernel does it) but never reads or answers.
  auto ln = listenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  TempDir state;
  writeFile(state / "authtoken", "t");
  auto start = std::chrono::steady_clock::now();
  // The listener's own address is a loopback one, so it passes the TAVRIN_API check and the
  // connection succeeds. What ends the run is the wait for a reply.
  auto r = runTavrin({"status"}, {{"TAVRIN_STATE", state.path()}, {"TAVRIN_API", (*ln)->addr().text}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the tavrin daemon is not running"), std::string::npos);
  // The lower bound separates a real timeout from a connection refused at once, since both print
  // the same message. It also means this test takes at least 19 seconds.
  EXPECT_GE(took, std::chrono::seconds(19));
  (void)(*ln)->close();
}
