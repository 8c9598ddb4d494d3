#pragma once
// A stand-in for the daemon's local API: records every request and answers
// with a programmed status and body, so the client's wire format can be checked.
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "http/io.h"
#include "http/server.h"
#include "support/process.h"

namespace tavrin::testing {

struct RecordedRequest {
  std::string method, path, body;
  http::Headers headers;
};

class FakeDaemon {
 public:
  explicit FakeDaemon(std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef") {
    writeFile(state / "authtoken", token);
    auto fd = http::listenTCP("127.0.0.1:0");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    server = std::make_unique<http::Server>(*fd, [this](http::Request& r, http::Response& w) {
      std::string body = r.readBody(1 << 20);
      std::lock_guard lk(mu);
      requests.push_back({r.method(), r.path(), body, r.head.headers});
      w.status = replyStatus;
      w.body = replyBody;
    });
    server->start();
  }

  Env env() const { return {{"TAVRIN_STATE", state.path()}, {"TAVRIN_API", addr}}; }
  std::vector<RecordedRequest> taken() {
    std::lock_guard lk(mu);
    return requests;
  }

  TempDir state;
  std::string addr;
  int replyStatus = 200;
  std::string replyBody = "{\"ok\":true}";

 private:
  std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::unique_ptr<http::Server> server;
};

}  // namespace tavrin::testing
