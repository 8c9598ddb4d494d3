#pragma once
// A small HTTP/1.1 server for the daemon's local API: one thread per
// connection, hard limits on head size, time-outs for slow senders, and a
// cap on concurrent connections so that no client can starve the others.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/message.h"
#include "util/error.h"

namespace tavrin::http {

struct Request {
  RequestHead head;
  // Reads the body through a limit: at most `limit` bytes, never more from the socket.
  std::function<std::string(size_t limit)> readBody;

  const std::string& method() const { return head.method; }
  const std::string& path() const { return head.path; }
  std::string header(std::string_view name) const { return headerValue(head.headers, name); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<void(Request&, Response&)>;

struct ServerLimits {
  std::chrono::milliseconds readTimeout{30000};    // whole request, head and body
  std::chrono::milliseconds headerTimeout{10000};  // request head
  std::chrono::milliseconds writeTimeout{60000};   // the reply
  std::chrono::milliseconds idleTimeout{60000};    // between requests on a kept-alive connection
  size_t maxHeaderBytes = 16384;
  size_t maxConnections = 256;
};

class Server {
 public:
  // Takes ownership of a listening socket.
  Server(int listenFd, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the accept thread.
  void start();
  // Closes the listener and every connection, and waits for their threads.
  void stop();

 private:
  void acceptLoop();
  void serveConn(int fd);

  int listenFd_;
  Handler handler_;
  ServerLimits limits_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> conns_;
};

}  // namespace tavrin::http
