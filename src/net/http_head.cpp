#include "net/http_head.h"

#include <algorithm>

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

// host [":" digits], host a registered name or a bracketed IPv6 literal.
bool validHostPort(std::string_view hp) {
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
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                 c == '.';
        }))
      return false;
  } else {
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

Error parseTarget(HttpRequestHead& h) {
  std::string_view t = h.target;
  const Error bad("malformed request target");
  if (h.method == "CONNECT" && t.front() != '/') {
    if (!validHostPort(t)) return bad;
    h.urlHost = std::string(t);
    return {};
  }
  if (t == "*") {
    h.requestURI = std::string(t);  // "*"
    return {};
  }
  if (t.front() == '/') {
    h.requestURI = std::string(t);
    return {};
  }
  // scheme ":" ...
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad;
  std::string_view scheme = t.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0]) || !std::all_of(scheme.begin(), scheme.end(), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return bad;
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
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && !validHostPort(authority)) return bad;
    h.urlHost = std::string(authority);
  } else if (rest.empty() || rest.front() != '/') {
    return bad;
  }
  h.requestURI = rest.empty() ? std::string(1, '/') : std::string(rest);
  if (hasQuery) {
    h.requestURI += '?';
    h.requestURI += query;
  }
  return {};
}

Error checkFraming(const HttpRequestHead& h) {
  const std::string* length = nullptr;
  bool chunked = false;
  int hosts = 0;
  for (const HttpField& f : h.fields) {
    if (equalFold(f.name, "Host")) {
      if (++hosts > 1) return Error("too many Host fields");
    } else if (equalFold(f.name, "Content-Length")) {
      if (f.value.empty() || !allDigits(f.value) || f.value.size() > 18) return Error("bad Content-Length");
      if (length && *length != f.value) return Error("conflicting Content-Length");
      length = &f.value;
    } else if (equalFold(f.name, "Transfer-Encoding")) {
      if (!equalFold(f.value, "chunked") || chunked) return Error("unsupported Transfer-Encoding");
      chunked = true;
    }
  }
  if (chunked && length) return Error("both Content-Length and Transfer-Encoding");
  return {};
}

}  // namespace

const std::string* HttpRequestHead::get(std::string_view name) const {
  for (const HttpField& f : fields)
    if (equalFold(f.name, name)) return &f.value;
  return nullptr;
}

void HttpRequestHead::del(std::string_view name) {
  std::erase_if(fields, [&](const HttpField& f) { return equalFold(f.name, name); });
}

void HttpRequestHead::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields.begin(), fields.end(), [&](const HttpField& f) { return equalFold(f.name, name); });
  if (first == fields.end()) {
    fields.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  size_t keep = size_t(first - fields.begin());
  for (size_t i = fields.size(); i-- > keep + 1;)
    if (equalFold(fields[i].name, name)) fields.erase(fields.begin() + long(i));
}

Result<HttpRequestHead> readRequestHead(BufReader& in, const HttpHeadLimits& limits) {
  HttpRequestHead h;
  auto line = in.readLine(limits.maxLine, true);
  if (!line) return line.error();
  size_t total = line->size() + 2;

  std::string_view rl = *line;
  size_t sp1 = rl.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Error("malformed request line");
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = rl.substr(sp2 + 1);
  if (!isToken(method)) return Error("malformed method");
  if (target.empty() || !isVisible(target)) return Error("malformed request target");
  if (version == "HTTP/1.1") {
    h.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    h.minorVersion = 0;
  } else {
    return Error("unsupported HTTP version");
  }
  h.method = std::string(method);
  h.target = std::string(target);

  for (;;) {
    auto fl = in.readLine(limits.maxLine, true);
    if (!fl) return fl.error();
    total += fl->size() + 2;
    if (total > limits.maxHead) return Error("request head too large");
    if (fl->empty()) break;
    if (h.fields.size() >= limits.maxFields) return Error("too many header fields");
    std::string_view f = *fl;
    size_t colon = f.find(':');
    if (colon == std::string_view::npos || !isToken(f.substr(0, colon))) return Error("malformed header field");
    std::string_view value = trimOWS(f.substr(colon + 1));
    if (!isFieldValue(value)) return Error("malformed header field");
    h.fields.push_back({std::string(f.substr(0, colon)), std::string(value)});
  }
  if (Error err = checkFraming(h)) return err;
  if (Error err = parseTarget(h)) return err;
  return h;
}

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
