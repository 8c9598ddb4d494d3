#include "http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/io.h"

namespace tavrin::http {

namespace {

constexpr size_t kChunkLineMax = 4096;

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The bytes of one connection: what has been read but not yet consumed, and
// the socket to read more from before a deadline.
class ConnReader {
 public:
  explicit ConnReader(int fd) : fd_(fd) {}
  std::string buf;

  // Reads more into buf; false on end of stream, time-out or error.
  bool fill(Clock::time_point deadline) {
    char tmp[16384];
    auto n = readSome(fd_, tmp, sizeof tmp, deadline);
    if (!n || *n == 0) return false;
    buf.append(tmp, *n);
    return true;
  }

 private:
  int fd_;
};

// Reads a request body framed by Content-Length or chunked encoding.
class BodyReader {
 public:
  BodyReader(ConnReader& in, Clock::time_point deadline) : in_(in), deadline_(deadline) {}

  void setLength(uint64_t n) { remaining_ = n, chunked_ = false, done_ = n == 0; }
  void setChunked() { chunked_ = true, done_ = false; }
  bool done() const { return done_; }

  std::string read(size_t limit) {
    std::string out;
    while (out.size() < limit && !done_ && !broken_) {
      if (chunked_ && remaining_ == 0 && !nextChunk()) break;
      if (done_) break;
      if (in_.buf.empty() && !in_.fill(deadline_)) {
        broken_ = true;
        break;
      }
      size_t take = std::min<uint64_t>({remaining_, in_.buf.size(), limit - out.size()});
      out.append(in_.buf, 0, take);
      in_.buf.erase(0, take);
      remaining_ -= take;
      if (!chunked_ && remaining_ == 0) done_ = true;
      if (chunked_ && remaining_ == 0) needCRLF_ = true;
    }
    return out;
  }

 private:
  bool line(std::string& out) {
    for (;;) {
      auto nl = in_.buf.find('\n');
      if (nl != std::string::npos) {
        out = in_.buf.substr(0, nl);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        in_.buf.erase(0, nl + 1);
        return true;
      }
      if (in_.buf.size() > kChunkLineMax || !in_.fill(deadline_)) return false;
    }
  }

  // Moves to the next chunk; sets done_ after the last one and its trailers.
  bool nextChunk() {
    std::string l;
    if (needCRLF_) {
      if (!line(l) || !l.empty()) return fail();
      needCRLF_ = false;
    }
    if (!line(l)) return fail();
    auto semi = l.find(';');
    std::string size = l.substr(0, semi);
    if (size.empty() || size.size() > 15) return fail();
    uint64_t n = 0;
    for (char c : size) {
      int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (v < 0) return fail();
      n = n * 16 + static_cast<uint64_t>(v);
    }
    if (n == 0) {
      // Trailers up to the blank line.
      size_t seen = 0;
      for (;;) {
        if (!line(l)) return fail();
        if (l.empty()) break;
        if ((seen += l.size()) > kChunkLineMax) return fail();
      }
      done_ = true;
      return true;
    }
    remaining_ = n;
    return true;
  }

  bool fail() {
    broken_ = true;
    return false;
  }

  ConnReader& in_;
  Clock::time_point deadline_;
  uint64_t remaining_ = 0;
  bool chunked_ = false;
  bool done_ = true;
  bool broken_ = false;
  bool needCRLF_ = false;
};

std::string plainReply(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(statusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(statusText(status)) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  return out + body;
}

}  // namespace

Server::Server(int listenFd, Handler handler, ServerLimits limits)
    : listenFd_(listenFd), handler_(std::move(handler)), limits_(limits) {}

Server::~Server() { stop(); }

void Server::start() { acceptThread_ = std::thread([this] { acceptLoop(); }); }

void Server::stop() {
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  std::unique_lock lk(mu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lk, [this] { return conns_.empty(); });
}

void Server::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (stopping_ || conns_.size() >= limits_.maxConnections) {
        ::close(fd);
        continue;
      }
      conns_.insert(fd);
    }
    try {
      std::thread([this, fd] {
        serveConn(fd);
        std::lock_guard lk(mu_);
        conns_.erase(fd);
        ::close(fd);
        idle_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lk(mu_);
      conns_.erase(fd);
      ::close(fd);
      idle_.notify_all();
    }
  }
}

void Server::serveConn(int fd) {
  ConnReader in(fd);
  bool first = true;
  for (;;) {
    auto start = Clock::now();
    if (!first && in.buf.empty()) {
      // Kept alive: wait for the next request's first byte.
      if (!in.fill(start + limits_.idleTimeout)) return;
      start = Clock::now();
    }
    first = false;
    auto readDeadline = start + limits_.readTimeout;
    auto headDeadline = std::min(readDeadline, start + limits_.headerTimeout);

    size_t end;
    while ((end = headEnd(in.buf)) == std::string::npos) {
      if (in.buf.size() > limits_.maxHeaderBytes) {
        writeAll(fd, plainReply(431, ""), Clock::now() + limits_.writeTimeout);
        return;
      }
      if (!in.fill(headDeadline)) return;
    }
    if (end > limits_.maxHeaderBytes + 4) {
      writeAll(fd, plainReply(431, ""), Clock::now() + limits_.writeTimeout);
      return;
    }
    auto writeDeadline = Clock::now() + limits_.writeTimeout;

    Request req;
    HeadError herr;
    if (!parseRequestHead(std::string_view(in.buf).substr(0, end), req.head, herr)) {
      writeAll(fd, plainReply(herr.status, herr.reason), writeDeadline);
      return;
    }
    in.buf.erase(0, end);

    BodyReader body(in, readDeadline);
    std::string te = lowerAscii(headerValue(req.head.headers, "Transfer-Encoding"));
    if (!te.empty()) {
      if (te != "chunked") {
        writeAll(fd, plainReply(501, "unsupported transfer encoding"), writeDeadline);
        return;
      }
      body.setChunked();
    } else if (headerCount(req.head.headers, "Content-Length") > 0) {
      std::string cl = headerValue(req.head.headers, "Content-Length");
      for (const auto& [k, v] : req.head.headers)
        if (strcasecmp(k.c_str(), "Content-Length") == 0 && v != cl) cl.clear();
      bool ok = !cl.empty() && cl.size() <= 15 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!ok) {
        writeAll(fd, plainReply(400, "bad Content-Length"), writeDeadline);
        return;
      }
      body.setLength(std::stoull(cl));
    }

    bool expectContinue = req.head.minorVersion == 1 &&
                          lowerAscii(headerValue(req.head.headers, "Expect")) == "100-continue";
    bool continueSent = false;
    req.readBody = [&](size_t limit) {
      if (expectContinue && !continueSent && !body.done()) {
        continueSent = true;
        writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", writeDeadline);
      }
      return body.read(limit);
    };

    Response resp;
    try {
      handler_(req, resp);
    } catch (const std::exception&) {
      resp = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "500 Internal Server Error"};
    }

    bool keepAlive = req.head.minorVersion == 1 && body.done() && !stopping_ &&
                     lowerAscii(headerValue(req.head.headers, "Connection")) != "close";
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(statusText(resp.status)) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "Date: " + httpDate() + "\r\n";
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.head.method != "HEAD") out += resp.body;
    if (writeAll(fd, out, writeDeadline) || !keepAlive) return;
  }
}

}  // namespace tavrin::http
