#include "http/client.h"

#include <unistd.h>

#include <algorithm>

#include "util/fd.h"

namespace tavrin::http {

namespace {

class Reader {
 public:
  Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  std::string buf;
  Error fill() {
    char tmp[16384];
    auto n = readSome(fd_, tmp, sizeof tmp, deadline_);
    if (!n) return n.error();
    if (*n == 0) return Error("unexpected end of reply");
    buf.append(tmp, *n);
    return {};
  }
  Result<std::string> line() {
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        buf.erase(0, nl + 1);
        return l;
      }
      if (buf.size() > 4096) return Error("malformed chunked reply");
      if (auto err = fill()) return err;
    }
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

}  // namespace

Result<ClientReply> exchange(const std::string& addr, const std::string& rawRequest, Clock::time_point deadline,
                             size_t maxBody) {
  auto dialed = dialTCP(addr, deadline);
  if (!dialed) return dialed.error();
  Fd conn(*dialed);
  if (auto err = writeAll(conn.get(), rawRequest, deadline)) return err;

  Reader in(conn.get(), deadline);
  ClientReply reply;
  for (;;) {
    size_t end = headEnd(in.buf);
    if (end != std::string::npos) {
      ResponseHead head;
      if (!parseResponseHead(std::string_view(in.buf).substr(0, end), head)) return Error("malformed reply");
      in.buf.erase(0, end);
      if (head.status >= 100 && head.status < 200) continue;  // interim reply, the real one follows
      reply.status = head.status;
      reply.headers = std::move(head.headers);
      break;
    }
    if (in.buf.size() > 65536) return Error("reply head too large");
    if (auto err = in.fill()) return err;
  }

  std::string te = headerValue(reply.headers, "Transfer-Encoding");
  std::string cl = headerValue(reply.headers, "Content-Length");
  if (!te.empty()) {
    for (;;) {
      auto l = in.line();
      if (!l) return l.error();
      size_t n = 0;
      try {
        n = std::stoul(*l, nullptr, 16);
      } catch (...) {
        return Error("malformed chunked reply");
      }
      if (n == 0) break;
      while (in.buf.size() < n + 2) {
        if (auto err = in.fill()) return err;
      }
      if (reply.body.size() < maxBody) reply.body.append(in.buf, 0, std::min(n, maxBody - reply.body.size()));
      in.buf.erase(0, n + 2);
    }
  } else if (!cl.empty()) {
    size_t n = 0;
    try {
      n = std::stoul(cl);
    } catch (...) {
      return Error("malformed reply length");
    }
    n = std::min(n, maxBody);
    while (in.buf.size() < n) {
      if (auto err = in.fill()) return err;
    }
    reply.body = in.buf.substr(0, n);
  } else {
    while (in.buf.size() < maxBody) {
      auto err = in.fill();
      if (err) {
        if (err.is(ErrKind::Timeout)) return err;
        break;  // the end of the stream ends the body
      }
    }
    reply.body = in.buf.substr(0, std::min(in.buf.size(), maxBody));
  }
  return reply;
}

}  // namespace tavrin::http
