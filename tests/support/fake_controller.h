#pragma once
// A scriptable controller for tests, the demonstration and shell scripts:
// plain HTTP on loopback, speaking the join/sync/leave protocol with a small
// stateful default behaviour, with programmable replies per path and network
// and a record of every request it received.
//
// Default behaviour:
// - join (POST /api/v1/join) registers the device under the body's
//   "network_id" (creating the network with defaults when unknown), gives it
//   the next mesh address of the network's range and a token, and answers
//   {"token", "authorized", "network": {"name"}}. A device that joins again
//   keeps its address and token.
// - sync (POST /api/v1/sync, bearer = that token) answers the network's
//   configuration: "authorized", "network" {"name", "cidr"}, "ip", "prefix"
//   and "peers" (the other authorized devices of the network, each with its
//   address, public key, endpoint "lan_ip:listen_port" from its last sync,
//   device ID, exit/proxy flags from its own configuration), with the
//   network's and then the device's extra keys laid over it.
// - leave (POST /api/v1/leave) forgets the device. Unknown tokens get 401.
//
// With control endpoints enabled (the fake-controller executable), the same
// state is scripted over HTTP under /_control/ (see fake_controller_main.cpp).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/headers.h"
#include "util/error.h"
#include "util/json.h"

namespace tavrin::http {
class Server;
struct Request;
struct Response;
}  // namespace tavrin::http

namespace tavrin::testing {

// One request as received.
struct FakeRequest {
  std::string method;
  std::string target;   // as sent on the request line (a doubled slash stays)
  std::string path;     // decoded path
  http::Headers headers;
  std::string body;     // raw bytes
  std::string network;  // the network it concerns: join's "network_id", or the token's network
  std::chrono::system_clock::time_point at;

  std::string header(std::string_view name) const { return http::headerValue(headers, name); }
  bool hasHeader(std::string_view name) const { return http::headerCount(headers, name) > 0; }
  // The body as JSON; null when it is not JSON.
  Json json() const;
};

// A programmed reply. status 0 means "answer as the default behaviour would"
// (after the delay), so a rule can slow a path down without replacing it.
struct FakeReply {
  int status = 200;
  std::string body;  // raw bytes sent as they are
  std::string contentType = "application/json";
  http::Headers headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer (until the controller stops)

  static FakeReply json(int status, const Json& body);
  static FakeReply raw(int status, std::string body, std::string contentType = "text/plain");
  // Location may be relative or absolute.
  static FakeReply redirect(int status, std::string location);
  static FakeReply hanging();
  static FakeReply delayed(std::chrono::milliseconds d);  // then the default behaviour
};

// Chooses which requests a reply applies to; empty members match anything.
struct FakeRule {
  std::string method;
  std::string path;     // exact decoded path, e.g. "/api/v1/sync"
  std::string network;  // network ID
  int times = -1;       // how many requests it answers; -1 for ever
  FakeReply reply;
};

struct FakeNetwork {
  std::string name = "test network";
  std::string cidr = "10.99.0.0/24";
  bool authorized = true;    // join and sync answer this unless a device overrides it
  bool derivePeers = true;   // false: "peers" is [] unless set in sync
  Json sync = Json::object();  // keys laid over every sync reply of the network
};

// Per-device adjustments, keyed by the device's public key.
struct FakeDevice {
  std::optional<bool> authorized;
  std::string ip;              // empty: the address assigned at join
  Json sync = Json::object();  // keys laid over this device's own sync replies
  Json peer = Json::object();  // keys laid over its entry in the others' peer lists
};

// A joined device as the controller sees it.
struct FakeMember {
  std::string network;
  std::string publicKey;
  std::string name;
  std::string os;
  std::string token;
  std::string ip;
  std::string lanIP;
  int64_t listenPort = 0;
  bool exitOffered = false;
  bool proxyOffered = false;
  int syncs = 0;
};

class FakeController {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";
    bool controlEndpoints = false;  // serve /_control/...
  };

  static Result<std::unique_ptr<FakeController>> start(Options opts);
  static Result<std::unique_ptr<FakeController>> start() { return start(Options{}); }
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // "http://127.0.0.1:PORT" (the host as listened on).
  std::string url() const { return url_; }
  int port() const { return port_; }

  // Wakes hanging and delayed replies and closes every connection.
  void stop();

  void setNetwork(const std::string& id, FakeNetwork net);
  FakeNetwork network(const std::string& id) const;
  void setDevice(const std::string& id, const std::string& publicKey, FakeDevice dev);
  // Forgets a joined device, as an administrator's removal does: its token then gets 401.
  void removeMember(const std::string& id, const std::string& publicKey);
  std::vector<FakeMember> members(const std::string& id) const;

  // The newest rule that matches a request answers it.
  void addRule(FakeRule rule);
  void clearRules();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& path) const;
  void clearRequests();
  // Waits until at least count requests for path were received.
  bool waitForRequests(const std::string& path, size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

  // Drops every network, member, rule and recorded request.
  void reset();

 private:
  struct Net;
  FakeController() = default;
  void handle(http::Request& req, http::Response& resp);
  void handleControl(const std::string& path, const std::string& body, http::Response& resp);
  // Runs with mu_ held.
  void answer(const FakeRequest& r, const Json& body, http::Response& resp);
  Net& netLocked(const std::string& id);
  Json syncReplyLocked(Net& net, FakeMember& m);
  // Sleeps for d, or until stop(); false when stopped.
  bool pause(std::chrono::milliseconds d);

  std::string url_;
  int port_ = 0;
  bool control_ = false;
  std::unique_ptr<http::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, std::unique_ptr<Net>> nets_;
  std::vector<FakeRule> rules_;
  std::vector<FakeRequest> log_;
  uint64_t nextToken_ = 1;
};

}  // namespace tavrin::testing
