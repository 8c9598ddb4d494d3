// ctl when the controller misbehaves: refused and reset connections, replies
// cut short, a controller that never answers, a certificate nobody trusts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/controller.h"
#include "raw_server.h"
#include "support/daemon_process.h"
#include "support/fake_controller.h"
#include "support/process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::FakeReply;
using testing::FakeRule;

Network at(const std::string& url) {
  Network n;
  n.Controller = url;
  return n;
}

// The full path of a program on PATH, or "".
std::string which(const std::string& name) {
  auto r = testing::run("/bin/sh", {"-c", "command -v " + name});
  std::string out = r.out.substr(0, r.out.find('\n'));
  return r.status == 0 && !out.empty() && out[0] == '/' ? out : "";
}

void expectTransportError(const CtlReply& r, const std::string& url) {
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reply, Json::object());
  // The message names the request, then what went wrong.
  EXPECT_EQ(r.err.message().rfind("Post \"" + url + "\": ", 0), 0u) << r.err.message();
}

TEST(CtlFailure, NothingListening) {
  std::string url = "http://127.0.0.1:" + std::to_string(testing::freeTCPPort());
  Json body = {{"a", 1}};
  expectTransportError(ctl(at(url), "POST", "/api/v1/sync", &body, "t"), url + "/api/v1/sync");
}

TEST(CtlFailure, AddressThatDoesNotParse) {
  CtlReply r = ctl(at("no scheme here"), "POST", "/api/v1/sync", nullptr, "");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.status, 0);
}

TEST(CtlFailure, ConnectionReset) {
  testing::RawServer srv([](int fd) {
    testing::readRequestHead(fd);
    testing::resetOnClose(fd);
  });
  expectTransportError(ctl(at(srv.url()), "POST", "/api/v1/sync", nullptr, "t"), srv.url() + "/api/v1/sync");
}

// A reply counts only when it arrived whole: a head or body that the connection's end cuts
// short is a transport failure, whatever its status and however much of it reads as JSON. A
// body framed by the connection's end is whole when the connection ends.
TEST(CtlFailure, RepliesCutShort) {
  struct Case {
    const char* name;
    std::string reply;
    bool reset;
    int wantStatus;  // 0: transport error
    Json want;
  } cases[] = {
      {"head cut", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, Json::object()},
      {"body cut inside the object", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":1,", false, 0,
       Json::object()},
      {"body reset inside the object", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\n{\"error\":\"x", true,
       0, Json::object()},
      {"body cut after the object", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":1}", false, 0,
       Json::object()},
      {"chunked body cut before its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n", false, 0, Json::object()},
      {"chunked body whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", false,
       200, {{"a", 1}}},
      {"body up to the connection's end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}", false, 200,
       {{"a", 1}}},
  };
  for (const auto& c : cases) {
    testing::RawServer srv([&](int fd) {
      testing::readRequestHead(fd);
      testing::writeText(fd, c.reply);
      if (c.reset) {
        std::this_thread::sleep_for(50ms);
        testing::resetOnClose(fd);
      }
    });
    CtlReply r = ctl(at(srv.url()), "POST", "/x", nullptr, "");
    EXPECT_EQ(r.status, c.wantStatus) << c.name;
    EXPECT_EQ(bool(r.err), c.wantStatus == 0) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.reply, c.want) << c.name;
  }
}

// A body still arriving when the twelve seconds end is no answer either.
TEST(CtlFailure, BodyStillDrippingAtTheLimit) {
  testing::RawServer srv([](int fd) {
    testing::readRequestHead(fd);
    testing::writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"authorized\":true}");
    // A byte at a time until the client hangs up (the count is a bound, not a measurement).
    char b;
    for (int i = 0; i < 60 && ::recv(fd, &b, 1, MSG_DONTWAIT) != 0; ++i) {
      testing::writeText(fd, " ");
      std::this_thread::sleep_for(500ms);
    }
  });
  CtlReply r = ctl(at(srv.url()), "POST", "/api/v1/sync", nullptr, "t");
  expectTransportError(r, srv.url() + "/api/v1/sync");
  EXPECT_TRUE(r.err.is(ErrKind::Timeout)) << r.err.message();
}

// A join whose reply never arrived whole fails with the cause, and nothing is joined.
TEST(CtlFailure, JoinOnAReplyCutShortFails) {
  testing::RawServer cut([](int fd) {
    testing::readRequestHead(fd);
    testing::writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"authorized\":true,\"token\":\"t");
  });
  testing::DaemonProcess d;
  ASSERT_TRUE(d.start()) << d.err();
  auto r = d.cli({"join", "0123456789abcdef", "--controller", cut.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: Cannot reach controller: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("did not arrive whole"), std::string::npos) << r.err;
  auto status = d.cli({"-j", "status"});
  auto parsed = parseJSON(status.out);
  ASSERT_TRUE(parsed) << status.out;
  EXPECT_EQ((*parsed)["networks"], OJson::array()) << status.out;
}

// One limit covers the whole chain: a slow redirect does not buy the next hop
// twelve fresh seconds.
TEST(CtlFailure, TwelveSecondsForTheWholeRequest) {
  auto fc = FakeController::start();
  ASSERT_TRUE(fc.ok());
  FakeReply slowRedirect = FakeReply::redirect(307, "/hang");
  slowRedirect.delay = 3s;
  (*fc)->addRule(FakeRule{"", "/api/v1/sync", "", -1, slowRedirect});
  (*fc)->addRule(FakeRule{"", "/hang", "", -1, FakeReply::hanging()});

  auto start = std::chrono::steady_clock::now();
  CtlReply r = ctl(at((*fc)->url()), "POST", "/api/v1/sync", nullptr, "t");
  auto took = std::chrono::steady_clock::now() - start;

  expectTransportError(r, (*fc)->url() + "/hang");
  EXPECT_TRUE(r.err.is(ErrKind::Timeout)) << r.err.message();
  EXPECT_GE(took, 11900ms);
  EXPECT_LT(took, 14500ms);  // 3 s + a fresh 12 s would be 15
  EXPECT_EQ((*fc)->requests("/hang").size(), 1u);
}

TEST(CtlFailure, UntrustedCertificateIsRefused) {
  std::string openssl = which("openssl"), curl = which("curl");
  if (openssl.empty() || curl.empty()) GTEST_SKIP() << "needs the openssl and curl programs";
  testing::TempDir dir;
  auto gen = testing::run(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                                      "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", dir / "key.pem",
                                      "-out", dir / "cert.pem"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  int port = testing::freeTCPPort();
  testing::Background server(openssl,
                             {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                              "-cert", dir / "cert.pem", "-key", dir / "key.pem"},
                             {}, dir / "out", dir / "err");
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  // The server works for a client that trusts its certificate...
  bool up = testing::eventually([&] {
    return testing::run(curl, {"-sf", "-o", "/dev/null", "--cacert", dir / "cert.pem", url + "/"}).status == 0;
  });
  ASSERT_TRUE(up) << testing::readFile(dir / "err");
  // ...and not for ctl, which trusts only the system's store.
  CtlReply r = ctl(at(url), "POST", "/api/v1/sync", nullptr, "t");
  expectTransportError(r, url + "/api/v1/sync");
  EXPECT_NE(r.err.message().find("certificate"), std::string::npos) << r.err.message();
}

}  // namespace
}  // namespace tavrin
