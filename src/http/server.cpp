#include "http/server.h"

#include <ctime>

#include "http/body_reader.h"
#include "net/bufreader.h"
#include "net/resolve.h"
#include "net/tcp.h"

namespace tavrin::http {

namespace {

// Handlers call into the engine, the store and the controller's client; 1 MiB is twice what the
// platform's own secondary threads get.
constexpr size_t kConnStackSize = 1024 * 1024;
constexpr size_t kReadBuffer = 16384;
// What a refused client may still send after the refusal before its connection is closed.
constexpr size_t kDrainMax = 256 * 1024;
constexpr size_t kMaxFields = 100;
// How long a new connection waits for the one closed to make room to end its thread. Its reads
// fail at once, so this is only ever reached by a thread that cannot be scheduled.
constexpr auto kEvictionWait = std::chrono::seconds(2);

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// HTTP date of now, e.g. "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate() {
  time_t now = time(nullptr);
  tm g{};
  gmtime_r(&now, &g);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday, months[g.tm_mon],
           g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

std::string plainReply(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  return out + body;
}

Error writeAll(Conn& conn, std::string_view data) { return conn.write(data.data(), data.size()); }

// Answers a refused request and closes gently: the sending direction first, then what the client
// still sends is read and dropped (within the read deadline), since closing with unread bytes
// would reset the connection and could destroy the reply before the client reads it.
void refuse(Conn& conn, BufReader& in, int status, std::string_view reason) {
  if (writeAll(conn, plainReply(status, reason)) || conn.closeWrite()) return;
  char sink[4096];
  for (size_t dropped = 0; dropped < kDrainMax;) {
    auto n = in.read(sink, sizeof sink);
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

IP preferredAddress(const std::vector<IP>& ips) {
  for (const IP& ip : ips)
    if (ip.unmap().is4()) return ip.unmap();
  return ips.front();
}

}  // namespace

Result<ListenerPtr> listen(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return hp.error().wrap("listen tcp " + addr);
  if (hp->host.empty()) return listenTCP("tcp4", addr);
  if (parseIP(hp->host)) return listenTCP("tcp", addr);
  auto ips = lookupIP(Context::withTimeout(Context(), std::chrono::seconds(10)), hp->host);
  if (!ips) return ips.error().wrap("listen tcp " + addr);
  if (ips->empty()) return Error("listen tcp " + addr + ": no address");
  return listenTCP("tcp", joinHostPort(preferredAddress(*ips).str(), hp->port));
}

Server::Server(ListenerPtr listener, Handler handler, ServerLimits limits)
    : listener_(std::move(listener)), handler_(std::move(handler)), limits_(limits) {}

Server::~Server() { stop(); }

Error Server::start() { return acceptTask_.start([this] { acceptLoop(); }); }

void Server::stop() {
  {
    MutexLock lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    released_.notify_all();  // an accept loop waiting for room gives up
  }
  // Shutting down: a close that fails has nobody left to tell.
  if (listener_) (void)listener_->close();
  acceptTask_.join();
  UniqueLock lk(mu_);
  for (auto& entry : conns_) (void)entry.first->close();
  while (!conns_.empty()) released_.wait(lk);
}

void Server::release(Conn* conn) {
  MutexLock lk(mu_);
  conns_.erase(conn);
  // Under the lock: once stop() sees the set empty, this thread no longer touches the server.
  released_.notify_all();
}

// Makes room for one more connection. At the cap, the connection that has waited longest for a
// request is closed and its thread awaited, so that threads and descriptors stay within the cap.
// The newcomer is then the newest waiting connection: a flood of connections closes its own
// before it reaches a client that sent its request, and that client, once its head is in, is
// busy and out of reach. False when every connection is busy, or on stopping.
bool Server::makeRoom(UniqueLock& lk) {
  const auto until = Clock::now() + kEvictionWait;
  while (!roomOrStopping()) {
    bool evictionUnderway = false;
    for (const auto& entry : conns_) evictionUnderway = evictionUnderway || entry.second.evicted;
    if (!evictionUnderway && !evictLongestWaiting()) return false;
    while (!roomOrStopping()) {
      if (released_.wait_until(lk, until) == std::cv_status::timeout && !roomOrStopping()) return false;
    }
  }
  return !stopping_;
}

bool Server::roomOrStopping() const { return stopping_ || conns_.size() < limits_.maxConnections; }

// Closes the connection that has waited longest for a request head (or its first byte), unless
// every connection is busy.
bool Server::evictLongestWaiting() {
  Conn* victim = nullptr;
  ConnState* victimState = nullptr;
  for (auto& [conn, state] : conns_) {
    if (state.busy || state.evicted) continue;
    if (!victimState || state.waitingSince < victimState->waitingSince) {
      victim = conn;
      victimState = &state;
    }
  }
  if (!victim) return false;
  victimState->evicted = true;
  // Its pending and later reads and writes fail; its thread ends and releases it.
  (void)victim->close();
  return true;
}

// Marks a connection busy (a request in hand) or waiting for the next one. False when it has been
// closed to make room meanwhile: the caller then ends the connection.
bool Server::setBusy(Conn* conn, bool busy) {
  MutexLock lk(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second.evicted) return false;
  it->second.busy = busy;
  if (!busy) it->second.waitingSince = ++turn_;
  return true;
}

void Server::acceptLoop() {
  for (;;) {
    auto accepted = listener_->accept();
    if (!accepted) return;  // closed, or a failure the listener cannot ride out
    std::shared_ptr<Conn> conn(std::move(*accepted));
    {
      UniqueLock lk(mu_);
      if (stopping_ || !makeRoom(lk)) {
        (void)conn->close();
        continue;
      }
      conns_[conn.get()] = ConnState{false, false, ++turn_};
    }
    Error err = startTask(
        [this, conn] {
          serveConn(*conn);
          release(conn.get());
        },
        kConnStackSize);
    if (err) release(conn.get());
  }
}

void Server::serveConn(Conn& conn) {
  BufReader in(conn, kReadBuffer);
  // One limit for the head, whatever its lines: a single field may take all of it.
  const HttpHeadLimits headLimits{limits_.maxHeaderBytes, kMaxFields,
                                  limits_.maxHeaderBytes + 4};  // + the "\r\n\r\n" that ends it
  bool first = true;
  for (;;) {
    auto start = Clock::now();
    if (!first && in.buffered() == 0) {
      // Kept alive: wait for the next request's first byte.
      conn.setReadDeadline(start + limits_.idleTimeout);
      if (!in.peekByte()) return;
      start = Clock::now();
    }
    first = false;
    auto readDeadline = start + limits_.readTimeout;
    conn.setReadDeadline(std::min(readDeadline, start + limits_.headerTimeout));

    int refusal = 0;
    auto head = readRequestHead(in, headLimits, &refusal);
    conn.setWriteDeadline(Clock::now() + limits_.writeTimeout);
    if (!head) {
      if (refusal != 0) refuse(conn, in, refusal, refusal == 431 ? "" : head.error().message());
      return;
    }
    if (head->minorVersion == 1 && !head->get("Host")) {
      refuse(conn, in, 400, "missing required Host header");
      return;
    }
    if (!setBusy(&conn, true)) return;
    conn.setReadDeadline(readDeadline);

    Request req;
    req.head = std::move(*head);
    BodyReader body(in);
    if (req.head.get("Transfer-Encoding")) {
      body.setChunked();  // the head reader lets no other coding through
    } else if (const std::string* length = req.head.get("Content-Length")) {
      body.setLength(std::stoull(*length));  // at most 15 digits, checked by the head reader
    }

    bool expectContinue = req.head.minorVersion == 1 && lowerAscii(req.header("Expect")) == "100-continue";
    bool continueSent = false;
    req.readBody = [&](size_t limit) {
      if (expectContinue && !continueSent && !body.done()) {
        continueSent = true;
        // A client that cannot take the interim reply fails on the body read that follows.
        (void)writeAll(conn, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      return body.read(limit);
    };

    Response resp;
    try {
      handler_(req, resp);
    } catch (const std::exception&) {
      resp = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "500 Internal Server Error"};
    }

    bool stopping;
    {
      MutexLock lk(mu_);
      stopping = stopping_;
    }
    bool keepAlive = req.head.minorVersion == 1 && body.done() && !stopping && !resp.close &&
                     lowerAscii(req.header("Connection")) != "close";
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(statusText(resp.status)) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.head.method != "HEAD") out += resp.body;
    if (writeAll(conn, out) || !keepAlive || !setBusy(&conn, false)) return;
  }
}

}  // namespace tavrin::http
