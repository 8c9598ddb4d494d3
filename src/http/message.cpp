/*
 * Parses HTTP/1.x heads held in memory. headEnd tells how many bytes the head takes, and
 * parseRequestHead or parseResponseHead then splits it into views of that buffer and copies out
 * what it keeps. Both share parseHeaderLines for the fields. A refused request leaves a status and
 * a message in the HeadError, and out may be partly filled by then.
 */
#include "http/message.h"

#include <cstring>

namespace tavrin::http {

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero, so NUL has to be excluded first.
  return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool validFieldValue(std::string_view v) {
  // unsigned char keeps bytes from 0x80 up from looking negative and failing the control check;
  // they are accepted, as is a tab.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool validHost(std::string_view h) {
  for (char c : h) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (!strchr("-._~!$&'()*+,;=:[]%", c)) return false;
  }
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, a slash. An escape cut short, as in "a%4", or with a non-hex
// digit fails the whole string. A plus sign is kept as it is.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexVal(in[i + 1]), lo = hexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits head into lines ending in LF (an optional CR before it is dropped).
std::vector<std::string_view> splitLines(std::string_view head) {
  // The views point into head, which must outlive them. The end of the last line adds no extra
  // entry: "a\r\n\r\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return lines;
}

bool parseHeaderLines(const std::vector<std::string_view>& lines, Headers& out, HeadError& err) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      err = {400, "folded header lines are not accepted"};
      return false;
    }
    auto colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : a" is refused for its space.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      err = {400, "malformed header line"};
      return false;
    }
    std::string_view value = trimOWS(line.substr(colon + 1));
    if (!validFieldValue(value)) {
      err = {400, "invalid header value"};
      return false;
    }
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

std::string headerValue(const Headers& h, std::string_view name) {
  // Lengths are compared first, so strncasecmp stays inside both strings and a mere prefix doesn't
  // match.
  for (const auto& [k, v] : h)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

size_t headerCount(const Headers& h, std::string_view name) {
  size_t n = 0;
  for (const auto& kv : h)
    if (kv.first.size() == name.size() && strncasecmp(kv.first.data(), name.data(), name.size()) == 0) ++n;
  return n;
}

// Looks for a line end followed directly by an empty line, with or without CR. The result counts
// the empty line: "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives 27. npos means the head is not
// complete yet.
size_t headEnd(std::string_view buf) {
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

bool parseRequestHead(std::string_view head, RequestHead& out, HeadError& err) {
  auto lines = splitLines(head);
  if (lines.empty() || lines[0].empty()) {
    err = {400, "empty request line"};
    return false;
  }
  std::string_view rl = lines[0];
  auto sp1 = rl.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so a doubled space between method and target is refused.
  if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos) {
    err = {400, "malformed request line"};
    return false;
  }
  std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = rl.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) {
    err = {400, "malformed request line"};
    return false;
  }
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) {
      err = {400, "malformed request target"};
      return false;
    }
  if (version == "HTTP/1.1") {
    out.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    // Just 1.0 and 1.1 are accepted. Major versions 2 to 9 get 505, while something like
    // "HTTP/1.2" falls through to 400.
    out.minorVersion = 0;
  } else if (version.substr(0, 5) == "HTTP/" && version.size() > 5 && version[5] >= '2' && version[5] <= '9') {
    err = {505, "unsupported protocol version"};
    return false;
  } else {
    err = {400, "malformed HTTP version"};
    return false;
  }
  out.method = std::string(method);
  out.target = std::string(target);
  out.headers.clear();
  if (!parseHeaderLines(lines, out.headers, err)) return false;

  // The target: origin form, absolute form, the asterisk, or an authority.
  std::string_view rawPath;
  std::string urlHost;
  // The target was checked above to be non-empty.
  if (target[0] == '/') {
    rawPath = target;
  } else if (target == "*") {
    rawPath = "";
  } else {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      std::string_view rest = target.substr(scheme + 3);
      auto slash = rest.find_first_of("/?");
      urlHost = std::string(rest.substr(0, slash));
      auto at = urlHost.rfind('@');
      if (at != std::string::npos) urlHost = urlHost.substr(at + 1);
      rawPath = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (!rawPath.empty() && rawPath[0] == '?') rawPath = "/";
    } else {
      rawPath = "";  // authority form, as CONNECT sends it
    }
  }
  // The query is cut before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
  // gives "/a?b".
  rawPath = rawPath.substr(0, rawPath.find('?'));
  if (!percentDecode(rawPath, out.path)) {
    err = {400, "malformed request target"};
    return false;
  }

  // Two Host fields would leave the intended host unclear. HTTP/1.1 requires one, while a 1.0
  // request may have none and then out.host can be empty.
  size_t hosts = headerCount(out.headers, "Host");
  if (hosts > 1) {
    err = {400, "too many Host headers"};
    return false;
  }
  if (hosts == 0 && out.minorVersion == 1) {
    err = {400, "missing required Host header"};
    return false;
  }
  std::string hostHeader = headerValue(out.headers, "Host");
  if (!validHost(hostHeader) || !validHost(urlHost)) {
    err = {400, "malformed Host header"};
    return false;
  }
  // The host in an absolute target takes precedence over the Host field, as HTTP prescribes.
  out.host = urlHost.empty() ? hostHeader : urlHost;
  return true;
}

bool parseResponseHead(std::string_view head, ResponseHead& out) {
  auto lines = splitLines(head);
  if (lines.empty()) return false;
  std::string_view sl = lines[0];
  // The length is checked before sl[8] is read; 12 is the size of "HTTP/1.1 200", so the reason
  // may be missing.
  if (sl.substr(0, 7) != "HTTP/1." || sl.size() < 12 || sl[8] != ' ') return false;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (sl[i] < '0' || sl[i] > '9') return false;
    status = status * 10 + (sl[i] - '0');
  }
  // A fourth digit, as in "HTTP/1.1 2000", is refused here.
  if (sl.size() > 12 && sl[12] != ' ') return false;
  out.status = status;
  // The detail is dropped; the caller learns just that the head was refused.
  HeadError err;
  return parseHeaderLines(lines, out.headers, err);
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
    // A code without an entry still gets a non-empty reason.
    default: return "Status";
  }
}

}  // namespace tavrin::http
