/*
 * Reads HTTP/1.x request heads from a BufReader into HttpRequestHead, and edits and writes them
 * back out. One HeadReader goes through the whole parse: it counts the bytes taken against the
 * limits and records the status of a refusal. readHead() splits the request line, collects the
 * fields, then runs parseTarget() and checkFields() in that order, because the effective host
 * depends on what the target named. Field names are compared without regard to ASCII case
 * throughout.
 */
#include "net/http_head.h"

#include <algorithm>

#include "util/text.h"

namespace tavrin {
namespace {

bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar((unsigned char)c); });
}

bool isVisible(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7e).
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = (unsigned char)c;
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A zone of an IPv6 literal as RFC 6874 writes it: "%25", then unreserved characters or escapes.
bool validZone(std::string_view z) {
  if (z.substr(0, 3) != "%25" || z.size() == 3) return false;
  for (size_t i = 3; i < z.size(); ++i) {
    char c = z[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: in "%25a%4" the second percent is at 4, and 4 +
      // 2 reaches the size 6, so it fails.
      if (i + 2 >= z.size() || hexDigitValue(z[i + 1]) < 0 || hexDigitValue(z[i + 2]) < 0) return false;
      i += 2;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~')) {
      return false;
    }
  }
  return true;
}

// host [":" digits], host a registered name or a bracketed IPv6 literal; with zones, the literal
// may name a zone. Whether such a host is one to serve is for the server to judge, not the reader.
bool validHostPort(std::string_view hp, bool zones = false) {
  // The port stays empty when there is none, and allDigits() accepts empty text, so "host" and
  // "host:" both pass.
  std::string_view host = hp, port;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    host = hp.substr(1, end - 1);
    std::string_view rest = hp.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    // The zone is cut off before the character check below, which would refuse its percent sign.
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      if (!zones || !validZone(host.substr(pct))) return false;
      host = host.substr(0, pct);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                 c == '.';
        }))
      return false;
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its last colon, and the ":"
    // left as host is not an allowed character.
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
        }))
      return false;
  }
  return allDigits(port);
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexDigitValue(in[i + 1]), lo = hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 << 4 | 15 = 47, which is "/".
    out += char(hi << 4 | lo);
    i += 2;
  }
  return true;
}

// A head being read: counts what it took of the limits and remembers the status a refusal
// deserves, so that the reasons stay next to the checks.
class HeadReader {
 public:
  // Keeps references to in and limits, so both must outlive the reader. used is the number of
  // bytes already charged to the head before this reader starts.
  HeadReader(BufReader& in, const HttpHeadLimits& limits, size_t used, const char* tooLarge)
      : in_(in), limits_(limits), used_(used), tooLarge_(tooLarge) {}

  // Stays 0 when the stream itself fails, which is how a caller tells that from a refusal.
  int status = 0;

  Error refuse(int st, std::string reason) {
    status = st;
    return Error(std::move(reason));
  }

  // One line; a line over the limit or with a control character in it is a refusal (the latter
  // given badText as its reason), anything else the stream's own failure.
  Result<std::string> line(const char* badText) {
    auto l = in_.readLine(limits_.maxLine, true);
    if (!l) {
      const std::string& why = l.error().message();
      if (l.error().is(ErrKind::TooLarge)) return refuse(431, why);
      if (l.error().is(ErrKind::Malformed)) return refuse(400, badText);
      return l.error();
    }
    // The 2 stands for the line ending, which readLine() has removed; it is charged even for a
    // bare "\n".
    used_ += l->size() + 2;
    return l;
  }

  Result<std::vector<HttpField>> fields() {
    std::vector<HttpField> out;
    for (;;) {
      auto fl = line("invalid header value");
      if (!fl) return fl.error();
      // Checked before the blank line is accepted, so that line's 2 bytes count as well. The
      // request line, read through the same reader, is already in used_.
      if (used_ > limits_.maxHead) return refuse(431, tooLarge_);
      if (fl->empty()) return out;
      // Comes after the blank line test, so a head with exactly maxFields fields is still
      // accepted.
      if (out.size() >= limits_.maxFields) return refuse(431, "too many header fields");
      std::string_view f = *fl;
      if (f[0] == ' ' || f[0] == '\t') return refuse(400, "folded header lines are not accepted");
      size_t colon = f.find(':');
      // The name runs right up to the colon, so "Host : a" is refused for its space and ": a" for
      // its empty name.
      if (colon == std::string_view::npos || !isToken(f.substr(0, colon))) return refuse(400, "malformed header line");
      std::string_view value = trimOWS(f.substr(colon + 1));
      // readLine() has turned away the other control characters but lets a carriage return
      // through; one left inside the value is caught here.
      if (!isFieldValue(value)) return refuse(400, "invalid header value");
      out.push_back({std::string(f.substr(0, colon)), std::string(value)});
    }
  }

  size_t used() const { return used_; }

 private:
  BufReader& in_;
  const HttpHeadLimits& limits_;
  size_t used_;
  const char* tooLarge_;
};

// Fills urlHost, requestURI and path from the target, which readHead() has checked to be non-empty
// and visible ASCII; the calls to front() rely on that. The CONNECT authority form sets only
// urlHost, and "*" sets only requestURI.
Error parseTarget(HttpRequestHead& h, HeadReader& r) {
  std::string_view t = h.target;
  const char* bad = "malformed request target";
  if (h.method == "CONNECT" && t.front() != '/') {
    if (!validHostPort(t)) return r.refuse(400, bad);
    h.urlHost = std::string(t);
    return {};
  }
  if (t == "*") {
    h.requestURI = std::string(t);  // "*"
    return {};
  }
  if (t.front() == '/') {
    h.requestURI = std::string(t);
  } else {
    // scheme ":" ...
    size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) return r.refuse(400, bad);
    std::string_view scheme = t.substr(0, colon);
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), [&](char c) {
          return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }))
      return r.refuse(400, bad);
    std::string_view rest = t.substr(colon + 1);
    std::string_view query;
    bool hasQuery = false;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
      hasQuery = true;
    }
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      // Drops user information: "user:pw@h:80" becomes "h:80". The last "@" is used because
      // validHostPort() accepts none in a host.
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      if (!authority.empty() && !validHostPort(authority)) return r.refuse(400, bad);
      h.urlHost = std::string(authority);
    } else if (rest.empty() || rest.front() != '/') {
      // Without "//" the rest must be an absolute path, so "x:/p" passes and "x:p" is refused.
      return r.refuse(400, bad);
    }
    h.requestURI = rest.empty() ? std::string(1, '/') : std::string(rest);
    if (hasQuery) {
      h.requestURI += '?';
      h.requestURI += query;
    }
  }
  std::string_view path = h.requestURI;
  // Only the part before "?" is decoded into path; requestURI keeps its escapes as received.
  if (!percentDecode(path.substr(0, path.find('?')), h.path)) return r.refuse(400, bad);
  return {};
}

// Checks the fields that decide the host and the body's framing. The pointers refer into h.fields,
// which must not change while they are in use.
Error checkFields(HttpRequestHead& h, HeadReader& r) {
  const std::string* length = nullptr;
  const std::string* host = nullptr;
  bool chunked = false;
  for (const HttpField& f : h.fields) {
    if (equalFold(f.name, "Host")) {
      if (host) return r.refuse(400, "too many Host headers");
      if (!validHostPort(f.value, true)) return r.refuse(400, "malformed Host header");
      host = &f.value;
    } else if (equalFold(f.name, "Content-Length")) {
      // Fifteen digits at most keep the value below 10^15, well within 64 bits for whoever
      // converts it.
      if (f.value.empty() || !allDigits(f.value) || f.value.size() > 15) return r.refuse(400, "bad Content-Length");
      // Repeats are compared as text: "5" twice passes, "5" and "05" do not.
      if (length && *length != f.value) return r.refuse(400, "bad Content-Length");
      length = &f.value;
    } else if (equalFold(f.name, "Transfer-Encoding")) {
      // A list such as "gzip, chunked" and a second Transfer-Encoding field are refused too.
      if (!equalFold(f.value, "chunked") || chunked) return r.refuse(501, "unsupported transfer encoding");
      chunked = true;
    }
  }
  // The two would give the body two different ends.
  if (chunked && length) return r.refuse(400, "both Content-Length and Transfer-Encoding");
  // A host named in the target wins over the Host header; with neither, host is empty.
  h.host = !h.urlHost.empty() ? h.urlHost : host ? *host : std::string();
  return {};
}

Result<HttpRequestHead> readHead(HeadReader& r) {
  HttpRequestHead h;
  auto line = r.line("malformed request line");
  if (!line) return line.error();
  std::string_view rl = *line;
  if (rl.empty()) return r.refuse(400, "empty request line");
  size_t sp1 = rl.find(' ');
  // Only the first two spaces separate, so any further one lands in the version: "GET /a b
  // HTTP/1.1" yields "b HTTP/1.1" and is refused below.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return r.refuse(400, "malformed request line");
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = rl.substr(sp2 + 1);
  if (!isToken(method)) return r.refuse(400, "malformed request line");
  if (target.empty() || !isVisible(target)) return r.refuse(400, "malformed request target");
  if (version == "HTTP/1.1") {
    h.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    h.minorVersion = 0;
  } else if (version.size() > 5 && version.substr(0, 5) == "HTTP/" && version[5] >= '2' && version[5] <= '9') {
    // Major versions 2 to 9 get 505; other unknown texts, "HTTP/1.2" among them, get 400.
    return r.refuse(505, "unsupported protocol version");
  } else {
    return r.refuse(400, "malformed HTTP version");
  }
  h.method = std::string(method);
  h.target = std::string(target);

  // The fields are read before the target is parsed, so a fault in them or a stream failure is
  // reported ahead of a malformed target.
  auto fields = r.fields();
  if (!fields) return fields.error();
  h.fields = std::move(*fields);
  if (Error err = parseTarget(h, r)) return err;
  if (Error err = checkFields(h, r)) return err;
  return h;
}

}  // namespace

const std::string* HttpRequestHead::get(std::string_view name) const { return findField(fields, name); }

void HttpRequestHead::del(std::string_view name) {
  std::erase_if(fields, [&](const HttpField& f) { return equalFold(f.name, name); });
}

// The first match keeps its place and its spelling of the name, and later duplicates go. A name
// not present is added at the end.
void HttpRequestHead::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields.begin(), fields.end(), [&](const HttpField& f) { return equalFold(f.name, name); });
  if (first == fields.end()) {
    fields.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  size_t keep = size_t(first - fields.begin());
  // Runs backwards so that an erase shifts only entries already visited. With keep 1 and four
  // fields it visits 3, then 2.
  for (size_t i = fields.size(); i-- > keep + 1;)
    if (equalFold(fields[i].name, name)) fields.erase(fields.begin() + long(i));
}

// refusal may be null. It receives 0 on success and on a stream failure, otherwise the status to
// answer with.
Result<HttpRequestHead> readRequestHead(BufReader& in, const HttpHeadLimits& limits, int* refusal) {
  HeadReader r(in, limits, 0, "request head too large");
  auto head = readHead(r);
  if (refusal) *refusal = head ? 0 : r.status;
  return head;
}

// Reads fields alone, with no request line before them; startBytes counts against maxHead from the
// outset.
Result<std::vector<HttpField>> readHeadFields(BufReader& in, const HttpHeadLimits& limits, size_t startBytes) {
  HeadReader r(in, limits, startBytes, "head too large");
  return r.fields();
}

// Returns the first match. The pointer leads into fields and is good only until that vector
// changes.
const std::string* findField(const std::vector<HttpField>& fields, std::string_view name) {
  for (const HttpField& f : fields)
    if (equalFold(f.name, name)) return &f.value;
  return nullptr;
}

// The request line takes the target argument, not head.target, and says HTTP/1.1 whatever
// minorVersion holds. Host fields come first, the others follow in their stored order, and nothing
// is checked or escaped here.
std::string writeRequestHead(const HttpRequestHead& head, std::string_view target) {
  std::string out;
  out.reserve(256);
  out += head.method;
  out += ' ';
  out += target;
  out += " HTTP/1.1\r\n";
  auto put = [&](const HttpField& f) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  };
  for (const HttpField& f : head.fields)
    if (equalFold(f.name, "Host")) put(f);
  for (const HttpField& f : head.fields)
    if (!equalFold(f.name, "Host")) put(f);
  out += "\r\n";
  return out;
}

}  // namespace tavrin
