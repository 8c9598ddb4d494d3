#pragma once
// Test fixtures: blocking raw-socket clients, a small threaded upstream server, curl runs, and
// counters for descriptors and threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/proc_counts.h"

namespace tavrin::test {

using namespace std::chrono_literals;

// True when the tests run in a network namespace of their own (as root), with 198.51.100.20,
// 198.51.100.21 and 203.0.113.5 on its loopback device standing in for internet hosts, and
// 100.64.0.1 and 100.64.0.2 for mesh members.
bool privateNetwork();
inline constexpr const char* kNoPrivateNetwork =
    "needs root: runs in a network namespace of its own with internet-like addresses";

// Runs a program (found on PATH) with these arguments; its exit status, or -1.
int runCommand(const std::vector<std::string>& args);

// A plain blocking client socket. Receives time out after the given time.
class RawClient {
 public:
  RawClient() = default;
  // Connects to ip:port, from srcIP when given. Check ok().
  RawClient(const std::string& ip, uint16_t port, const std::string& srcIP = "");
  RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient();

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // Up to n bytes; fewer when the peer closes or the time runs out.
  std::string recvN(size_t n, std::chrono::milliseconds timeout = 5000ms);
  // Everything until the peer closes (or the time runs out: then timedOut is set).
  std::string recvAll(std::chrono::milliseconds timeout = 5000ms, bool* timedOut = nullptr);
  // True when the peer closes (EOF or reset) within the time, with nothing received before.
  bool closedWithoutData(std::chrono::milliseconds timeout = 5000ms);
  void shutdownWrite();

 private:
  int fd_ = -1;
};

// A TCP server on ip:0 that runs handler(fd) on a thread per connection and shuts fd down
// afterwards. Destroying the server cuts off handlers still running.
class TestServer {
 public:
  using Handler = std::function<void(int fd)>;
  explicit TestServer(Handler h, const std::string& ip = "127.0.0.1");
  ~TestServer();
  uint16_t port() const { return port_; }
  std::string addr() const;
  int accepted() const { return accepted_; }

 private:
  std::string ip_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

// Bytes a server thread recorded for the test thread to look at.
class Recorded {
 public:
  void set(std::string s) {
    std::lock_guard lk(mu_);
    s_ = std::move(s);
  }
  std::string get() {
    std::lock_guard lk(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

// Handlers for TestServer.
void echoHandler(int fd);
// Reads until the request head ends, records it, answers with response, closes.
TestServer::Handler httpHandler(std::shared_ptr<Recorded> head, std::string response);

// Reads from a blocking fd until EOF; returns the bytes.
std::string readAll(int fd);
bool writeAll(int fd, const std::string& s);

struct CurlResult {
  int exitCode = -1;
  std::string out, err;
};
CurlResult runCurl(const std::vector<std::string>& args);

using tavrin::testing::fdCount;
using tavrin::testing::threadCount;
using tavrin::testing::eventually;

std::string hex(const std::string& bytes);

}  // namespace tavrin::test
