/*
 * Splits the scheme and authority out of a URL by hand and rejects what it cannot read. The text
 * is narrowed step by step: scheme, then everything up to the first slash, question mark or hash,
 * then the part after "@". What remains goes down either the bracketed IPv6 path or the name and
 * IPv4 path, and both share the port reader. The helpers fill the caller's UrlAuthority as they
 * go, so it is complete only when no error comes back.
 */
#include "net/url.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tavrin {
namespace {

constexpr size_t kMaxScheme = 40;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters that end or split an authority, or that no host name may carry.
bool badHostChar(char c) {
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the control
  // character test.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  for (char b : std::string_view("/:#?!@{}[]\\$'\"^`*<>=;,+&()%"))
    if (c == b) return true;
  return false;
}

// "a", "a.b", "a.b.c" and "a.b.c.d" with each part decimal, octal (leading 0) or hex (0x), as
// inet_aton reads them; the dotted quad they stand for, or "" when host is a name.
std::string numericIPv4(const std::string& host) {
  unsigned long parts[4] = {0, 0, 0, 0};
  size_t n = 0;
  const char* c = host.c_str();
  for (;;) {
    if (!isDigit(*c)) return "";  // no sign, no empty part
    char* end = nullptr;
    errno = 0;
    // Base 0 picks octal or hex from the prefix. In "08" it stops at the 8, which is neither a dot
    // nor the end, so the host counts as a name.
    unsigned long v = std::strtoul(c, &end, 0);
    if (errno == ERANGE || v > UINT_MAX) return "";
    parts[n] = v;
    c = end;
    if (*c == '\0') break;
    if (*c != '.' || n == 3) return "";
    n++;
    c++;
  }
  unsigned long addr = 0;
  switch (n) {
    case 0: addr = parts[0]; break;
    case 1:
      if (parts[0] > 0xff || parts[1] > 0xffffff) return "";
      addr = parts[0] << 24 | parts[1];
      break;
    case 2:
      if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) return "";
      addr = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      for (unsigned long p : parts)
        if (p > 0xff) return "";
      addr = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  }
  return std::to_string(addr >> 24 & 0xff) + "." + std::to_string(addr >> 16 & 0xff) + "." +
         std::to_string(addr >> 8 & 0xff) + "." + std::to_string(addr & 0xff);
}

// The inside of "[...]": an IPv6 address, then "%zone" or "%25zone".
Error readIPv6(std::string_view inside, UrlAuthority& out) {
  size_t pct = inside.find('%');
  std::string_view addr = inside.substr(0, pct);
  if (addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
    return Error("bad IPv6 address");
  if (pct != std::string_view::npos) {
    std::string_view zone = inside.substr(pct + 1);
    // A zone that is just "25" is kept as it is, since stripping it would leave nothing.
    if (zone.substr(0, 2) == "25" && zone.size() > 2) zone.remove_prefix(2);
    if (zone.empty() || zone.size() > 15) return Error("bad IPv6 zone");
    for (char c : zone)
      if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_' && c != '~')
        return Error("bad IPv6 zone");
    out.zone = std::string(zone);
  }
  in6_addr a{};
  out.writtenHost = std::string(addr);
  if (inet_pton(AF_INET6, out.writtenHost.c_str(), &a) != 1) return Error("bad IPv6 address");
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return Error("bad IPv6 address");
  // Printing the parsed bytes gives one spelling per address: "0:0::1" becomes "::1", while
  // writtenHost keeps the original.
  out.host = text;
  return {};
}

Error readPort(std::string_view port, UrlAuthority& out) {
  if (port.empty()) return {};
  unsigned long v = 0;
  for (char c : port) {
    if (!isDigit(c)) return Error("bad port number");
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is. Leading zeros pass
    // and stay in out.port.
    if (v > 0xffff) return Error("bad port number");
  }
  out.port = std::string(port);
  return {};
}

}  // namespace

Result<UrlAuthority> readUrlAuthority(std::string_view url) {
  UrlAuthority out;
  size_t i = 0;
  while (i < url.size() && (isAlpha(url[i]) || (i > 0 && (isDigit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))))
    ++i;
  if (i == 0 || i > kMaxScheme || url.substr(i, 3) != "://") return Error("missing scheme or \"//\"");
  out.scheme = lowerAscii(url.substr(0, i));

  std::string_view auth = url.substr(i + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // Cuts at the first "@". A second one stays in the rest and fails there as a bad host or port:
  // "a@b@c" leaves "b@c", which badHostChar rejects.
  if (size_t at = auth.find('@'); at != std::string_view::npos) {
    out.hasUserinfo = true;
    auth.remove_prefix(at + 1);
  }
  if (auth.empty()) return Error("missing host");

  if (auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error("bad IPv6 address");
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return Error("bad host");
    if (auto err = readIPv6(auth.substr(1, close - 1), out)) return err;
    if (!rest.empty())
      if (auto err = readPort(rest.substr(1), out)) return err;
    return out;
  }

  // An IPv6 address without brackets fails here: "::1" splits at its first colon, and ":1" is no
  // port.
  size_t colon = auth.find(':');
  std::string_view host = auth.substr(0, colon);
  if (colon != std::string_view::npos)
    if (auto err = readPort(auth.substr(colon + 1), out)) return err;
  if (host.empty()) return Error("missing host");
  for (char c : host)
    if (badHostChar(c)) return Error("bad host name");
  out.writtenHost = std::string(host);
  out.host = lowerAscii(host);
  if (std::string quad = numericIPv4(out.host); !quad.empty()) out.host = quad;
  return out;
}

std::string urlHost(std::string_view url) {
  auto a = readUrlAuthority(url);
  return a.ok() ? a->host : "";
}

}  // namespace tavrin
