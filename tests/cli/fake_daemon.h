#pragma once
// A stand-in for the daemon's local API: records every request and answers
// with a programmed status and body, so the client's wire format can be checked.
#include <mutex>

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
    auto ln = http::listen("127.0.0.1:0");
    addr = (*ln)->addr().text;
    server = std::make_unique<http::Server>(*ln, [this](http::Request& r, http::Response& w) {
      std::string body = r.readBody(1 << 20);
      std::lock_guard lk(mu);
      requests.push_back({r.method(), r.path(), body, r.head.fields});
      w.status = replyStatus;
      w.body = replyBody;
    });
    (void)server->start();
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
