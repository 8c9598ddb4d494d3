#include "http/client.h"

#include <algorithm>

#include "net/bufreader.h"
#include "net/http_head.h"
#include "net/tcp.h"

namespace tavrin::http {

namespace {

constexpr size_t kReadBuffer = 16384;
constexpr size_t kChunkLineMax = 4096;

// "HTTP/1.x NNN reason": the status, or 0 when the line is not a status line.
int parseStatusLine(std::string_view sl) {
  if (sl.substr(0, 7) != "HTTP/1." || sl.size() < 12 || sl[8] != ' ') return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (sl[i] < '0' || sl[i] > '9') return 0;
    status = status * 10 + (sl[i] - '0');
  }
  if (sl.size() > 12 && sl[12] != ' ') return 0;
  return status;
}

// n bytes of the reply's body: the first `keep` (at most n) appended to out, the rest read and
// dropped a piece at a time, so a length the server sent never sizes an allocation beyond
// `keep`. The end of the stream inside a reply is a failure, not the end of a body.
Error readBody(BufReader& in, std::string& out, size_t n, size_t keep) {
  auto failed = [](const Error& err) { return err.is(ErrKind::Timeout) ? err : Error("unexpected end of reply"); };
  if (keep > 0) {
    size_t old = out.size();
    out.resize(old + keep);
    if (Error err = in.readFull(out.data() + old, keep)) {
      out.resize(old);
      return failed(err);
    }
    n -= keep;
  }
  char piece[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof piece);
    if (Error err = in.readFull(piece, k)) return failed(err);
    n -= k;
  }
  return {};
}

Result<std::string> chunkedBody(BufReader& in, size_t maxBody) {
  std::string body;
  for (;;) {
    auto l = in.readLine(kChunkLineMax);
    if (!l) return l.error().is(ErrKind::Timeout) ? l.error() : Error("malformed chunked reply");
    size_t n = 0;
    try {
      n = std::stoul(*l, nullptr, 16);
    } catch (...) {
      return Error("malformed chunked reply");
    }
    if (n == 0) return body;
    size_t keep = body.size() < maxBody ? std::min(n, maxBody - body.size()) : 0;
    if (Error err = readBody(in, body, n, keep)) return err;
    if (Error err = readBody(in, body, 2, 0)) return err;  // the chunk's "\r\n"
  }
}

}  // namespace

Result<ClientReply> exchange(const std::string& addr, const std::string& rawRequest, Deadline deadline,
                             size_t maxBody) {
  Context ctx = Context::withDeadline(Context(), deadline);
  auto dialed = dialTCP(ctx, "tcp", addr);
  ctx.cancel();
  if (!dialed) return dialed.error();
  Conn& conn = **dialed;
  conn.setDeadline(deadline);
  if (Error err = conn.write(rawRequest.data(), rawRequest.size())) return err;

  BufReader in(conn, kReadBuffer);
  const HttpHeadLimits limits;
  ClientReply reply;
  for (;;) {
    auto sl = in.readLine(limits.maxLine, true);
    if (!sl) return sl.error().is(ErrKind::Timeout) ? sl.error() : Error("malformed reply");
    int status = parseStatusLine(*sl);
    if (status == 0) return Error("malformed reply");
    auto fields = readHeadFields(in, limits, sl->size() + 2);
    if (!fields) return fields.error().is(ErrKind::Timeout) ? fields.error() : Error("malformed reply");
    if (status >= 100 && status < 200) continue;  // interim reply, the real one follows
    reply.status = status;
    reply.headers = std::move(*fields);
    break;
  }

  std::string te = headerValue(reply.headers, "Transfer-Encoding");
  std::string cl = headerValue(reply.headers, "Content-Length");
  if (!te.empty()) {
    auto body = chunkedBody(in, maxBody);
    if (!body) return body.error();
    reply.body = std::move(*body);
  } else if (!cl.empty()) {
    size_t n = 0;
    try {
      n = std::stoul(cl);
    } catch (...) {
      return Error("malformed reply length");
    }
    n = std::min(n, maxBody);
    if (Error err = readBody(in, reply.body, n, n)) return err;
  } else {
    char buf[16384];
    while (reply.body.size() < maxBody) {
      auto n = in.read(buf, std::min(sizeof buf, maxBody - reply.body.size()));
      if (!n) {
        if (n.error().is(ErrKind::Timeout)) return n.error();
        break;  // a failing stream ends the body, as its end does
      }
      if (*n == 0) break;
      reply.body.append(buf, *n);
    }
  }
  return reply;
}

}  // namespace tavrin::http
