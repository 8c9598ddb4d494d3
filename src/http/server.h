#pragma once
// A small HTTP/1.1 server for the daemon's local API, on the connections of a net Listener: one
// thread per connection, hard limits on head size, time-outs for slow senders, and a cap on
// concurrent connections. When the cap is reached, a new connection takes the place of the one
// that has waited longest for a request, so that idle or dawdling clients cannot lock out one
// that sends its request at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "http/headers.h"
#include "net/conn.h"
#include "net/http_head.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread.h"

namespace tavrin::http {

struct Request {
  HttpRequestHead head;
  // Reads the body through a limit: at most `limit` bytes, never more from the socket.
  std::function<std::string(size_t limit)> readBody;

  const std::string& method() const { return head.method; }
  const std::string& path() const { return head.path; }
  std::string header(std::string_view name) const { return headerValue(head.fields, name); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Ends the connection after this reply whatever the request asked, as after a refusal: a
  // refused client gets no kept-alive connection to sit on.
  bool close = false;
};

using Handler = std::function<void(Request&, Response&)>;

struct ServerLimits {
  std::chrono::milliseconds readTimeout{30000};    // whole request, head and body
  std::chrono::milliseconds headerTimeout{10000};  // request head
  std::chrono::milliseconds writeTimeout{60000};   // the reply
  std::chrono::milliseconds idleTimeout{60000};    // between requests on a kept-alive connection
  size_t maxHeaderBytes = 16384;                   // the head without the blank line that ends it
  size_t maxConnections = 256;
};

// Listens on host:port for the server. A host name is looked up, and of its addresses the first
// IPv4 one is preferred, as "localhost" names both families.
Result<ListenerPtr> listen(const std::string& addr);

class Server {
 public:
  Server(ListenerPtr listener, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the accept thread.
  Error start();
  // Closes the listener and every connection, and waits for their threads.
  void stop();

 private:
  void acceptLoop();
  void serveConn(Conn& conn);
  void release(Conn* conn);
  bool makeRoom(UniqueLock& lk) TAVRIN_REQUIRES(mu_);
  bool roomOrStopping() const TAVRIN_REQUIRES(mu_);
  bool evictLongestWaiting() TAVRIN_REQUIRES(mu_);
  bool setBusy(Conn* conn, bool busy);

  // What the accept loop weighs when it must make room.
  struct ConnState {
    bool busy = false;     // its request head is complete and the reply not yet written
    bool evicted = false;  // closed to make room; its thread is on the way out
    uint64_t waitingSince = 0;  // the turn at which it last began to wait for a request
  };

  ListenerPtr listener_;
  Handler handler_;
  ServerLimits limits_;
  Task acceptTask_;
  Mutex mu_;
  CondVar released_;  // a connection left conns_, or stopping_ was set
  bool stopping_ TAVRIN_GUARDED_BY(mu_) = false;
  uint64_t turn_ TAVRIN_GUARDED_BY(mu_) = 0;
  std::map<Conn*, ConnState> conns_ TAVRIN_GUARDED_BY(mu_);
};

}  // namespace tavrin::http
