/*
 * Converts IPv4 and IPv6 addresses, CIDR prefixes and host:port pairs between text, raw bytes and
 * socket structures. Text enters through the parse functions, which share the two byte-level
 * parsers below and report refusals as an Error quoting the input. An address carries its length,
 * 4 or 16 bytes, and comparisons depend on it, so an IPv4 address in mapped form (::ffff:a.b.c.d)
 * differs from the plain one until unmap() is called. parseIPPort and fromSockaddr unmap on the
 * way in, whereas parseIP and parsePrefix keep the form they were given.
 */
#include "net/addr.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "util/text.h"

namespace tavrin {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four decimal fields 0..255 without leading zeros (a leading zero reads as octal elsewhere).
bool parse4(std::string_view s, uint8_t* out) {
  // Fields are written to out as they are read, so on false it may be partly filled and must be
  // ignored. Reading stops at three digits: a fourth is then found where a dot or the end of the
  // text is expected, and refused.
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    size_t n = i - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return false;
    out[field] = uint8_t(v);
  }
  return i == s.size();
}

// Groups are packed from the left into a scratch array, and whatever followed "::" is moved to the
// right end afterwards. out is written only on success.
bool parse6(std::string_view s, uint8_t* out) {
  uint8_t b[16] = {};
  int ellipsis = -1;  // byte offset of "::"
  size_t i = 0;
  int j = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      std::fill(out, out + 16, 0);
      return true;
    }
  }
  while (i < s.size()) {
    // Sixteen bytes are full and text remains, as with a ninth group. This also keeps the writes
    // below inside b.
    if (j >= 16) return false;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && hexDigitValue(s[i]) >= 0 && i - start < 4) v = v * 16 + unsigned(hexDigitValue(s[i++]));
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // Trailing dotted IPv4: must be last and fit.
      if (j > 12) return false;
      if (!parse4(s.substr(start), b + j)) return false;
      j += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && hexDigitValue(s[i]) >= 0) return false;  // more than 4 hex digits
    b[j++] = uint8_t(v >> 8);
    b[j++] = uint8_t(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the length of each gap ambiguous.
      if (ellipsis >= 0) return false;
      ellipsis = j;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (j == 16) return false;  // "::" must stand for at least one group
    int n = j - ellipsis;
    // Copied from the last byte down because source and target can overlap. For fe80::1, ellipsis
    // is 2 and j is 4, so n is 2: bytes 2-3 move to 14-15, and the next loop clears 2 through 13.
    for (int k = n - 1; k >= 0; --k) b[16 - n + k] = b[ellipsis + k];
    for (int k = ellipsis; k < 16 - n; ++k) b[k] = 0;
  } else if (j != 16) {
    return false;
  }
  std::copy(b, b + 16, out);
  return true;
}

std::string hostPortError(std::string_view addr, const char* why) {
  std::string m = "address ";
  m += addr;
  m += ": ";
  m += why;
  return m;
}

}  // namespace

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.b_ = {a, b, c, d};
  ip.len_ = 4;
  return ip;
}

// Any length other than 4 or 16 gives an empty IP, and p is not read.
IP IP::fromBytes(const uint8_t* p, size_t n) {
  IP ip;
  if (n != 4 && n != 16) return ip;
  std::copy(p, p + n, ip.b_.begin());
  ip.len_ = uint8_t(n);
  return ip;
}

bool IP::is4in6() const {
  if (len_ != 16) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

IP IP::unmap() const { return is4in6() ? fromBytes(b_.data() + 12, 4) : *this; }

// A mapped address prints as plain dotted IPv4, so parsing the text again yields the 4-byte form.
// An empty IP prints as "".
std::string IP::str() const {
  char out[64];
  if (len_ == 4 || is4in6()) {
    const uint8_t* p = len_ == 4 ? b_.data() : b_.data() + 12;
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return out;
  }
  if (len_ != 16) return {};
  // Longest run of zero groups (at least two) becomes "::"; the first wins a tie.
  int best = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (b_[2 * g] == 0 && b_[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && b_[2 * g] == 0 && b_[2 * g + 1] == 0) ++g;
      // The strict comparison keeps the earlier of two equal runs. A single zero group stays "0".
      if (g - start > bestLen && g - start >= 2) best = start, bestLen = g - start;
    } else {
      ++g;
    }
  }
  std::string s;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      s += "::";
      // One less than the run, as the loop's own ++g adds the last step.
      g += bestLen - 1;
      continue;
    }
    // No separator at the start or straight after "::", which already ends in a colon.
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(out, sizeof out, "%x", unsigned(b_[2 * g]) << 8 | b_[2 * g + 1]);
    s += out;
  }
  return s;
}

Result<IP> parseIP(std::string_view s) {
  uint8_t b[16];
  if (s.find(':') == std::string_view::npos) {
    if (parse4(s, b)) return IP::fromBytes(b, 4);
  } else if (parse6(s, b)) {
    return IP::fromBytes(b, 16);
  }
  return Error("invalid IP address \"" + std::string(s) + "\"");
}

// Families never match each other: a mapped address is outside an IPv4 prefix unless the caller
// unmaps it first.
bool Prefix::contains(const IP& ip) const {
  if (!valid() || ip.size() != addr_.size()) return false;
  int full = bits_ / 8, rest = bits_ % 8;
  for (int i = 0; i < full; ++i)
    if (ip.bytes()[i] != addr_.bytes()[i]) return false;
  // Besides saving work, this keeps a /128 from reading a seventeenth byte below.
  if (rest == 0) return true;
  // For a /22, full is 2 and rest is 6, so the mask is 0xfc and the third byte is compared on its
  // top six bits.
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (ip.bytes()[full] & mask) == (addr_.bytes()[full] & mask);
}

Prefix Prefix::masked() const {
  if (!valid()) return *this;
  uint8_t b[16];
  std::copy(addr_.bytes(), addr_.bytes() + addr_.size(), b);
  for (size_t i = size_t(bits_); i < addr_.size() * 8; ++i) b[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
  return Prefix(IP::fromBytes(b, addr_.size()), bits_);
}

std::string Prefix::str() const {
  if (!valid()) return {};
  return addr_.str() + "/" + std::to_string(bits_);
}

// The address is passed on with its host bits as written; masked() clears them.
Result<Prefix> parsePrefix(std::string_view s) {
  auto bad = [&] { return Error("invalid CIDR address \"" + std::string(s) + "\""); };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return bad();
  std::string_view bits = s.substr(slash + 1);
  // Three digits at most keep n below 1000, and leading zeros are refused, though "/0" is
  // accepted.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return bad();
  int n = 0;
  for (char c : bits) {
    if (!isDigit(c)) return bad();
    n = n * 10 + (c - '0');
  }
  if (n > int(ip->size()) * 8) return bad();
  return Prefix(*ip, n);
}

// Splits text without judging it: the host may be a name or empty, as in ":80", and the port is
// not checked for being a number.
Result<HostPort> splitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return Error(hostPortError(hp, "missing port in address"));
  size_t j = 0, k = 0;
  HostPort out;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return Error(hostPortError(hp, "missing ']' in address"));
    // Must come before hp[end + 1] is read, since here the bracket is the last character.
    if (end + 1 == hp.size()) return Error(hostPortError(hp, "missing port in address"));
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return Error(hostPortError(hp, "too many colons in address"));
      return Error(hostPortError(hp, "missing port in address"));
    }
    out.host = std::string(hp.substr(1, end - 1));
    // The bracket searches below start past the accepted pair. For "[::1]:80", j is 1 and k is 5,
    // so only stray brackets are found.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    if (out.host.find(':') != std::string::npos)
      return Error(hostPortError(hp, "too many colons in address"));
  }
  if (hp.find('[', j) != std::string_view::npos)
    return Error(hostPortError(hp, "unexpected '[' in address"));
  if (hp.find(']', k) != std::string_view::npos)
    return Error(hostPortError(hp, "unexpected ']' in address"));
  out.port = std::string(hp.substr(i + 1));
  return out;
}

// A colon in the host marks it as IPv6 and brings the brackets that splitHostPort strips again.
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string s;
  if (host.find(':') != std::string_view::npos) {
    s += '[';
    s += host;
    s += ']';
  } else {
    s += host;
  }
  s += ':';
  s += port;
  return s;
}

Result<uint16_t> parsePort(std::string_view s) {
  // Five digits at most, so v cannot overflow before the range check. Port 0 and leading zeros are
  // accepted.
  if (s.empty() || s.size() > 5) return Error("invalid port \"" + std::string(s) + "\"");
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return Error("invalid port \"" + std::string(s) + "\"");
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return Error("invalid port \"" + std::string(s) + "\"");
  return uint16_t(v);
}

std::string IPPort::str() const {
  if (!valid()) return {};
  return joinHostPort(ip.str(), std::to_string(port));
}

// Stricter than splitHostPort: the host must be a literal address, so names and an empty host are
// refused, and brackets are required around IPv6 and refused around IPv4.
Result<IPPort> parseIPPort(std::string_view s) {
  auto bad = [&] { return Error("invalid address \"" + std::string(s) + "\""); };
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = s.substr(0, colon);
  auto port = parsePort(s.substr(colon + 1));
  if (!port) return bad();
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else if (host.find(':') != std::string_view::npos) {
    return bad();
  }
  auto ip = parseIP(host);
  if (!ip) return bad();
  return IPPort{ip->unmap(), *port};
}

// Returns the length of the structure filled in, which socket calls need beside the pointer.
// Whatever is4() does not claim is written as IPv6, with flow label and scope left at zero.
unsigned toSockaddr(const IPPort& a, sockaddr_storage& ss) {
  memset(&ss, 0, sizeof ss);
  if (a.ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    memcpy(&sin->sin_addr, a.ip.bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  memcpy(&sin6->sin6_addr, a.ip.bytes(), 16);
  return sizeof(sockaddr_in6);
}

// A family other than IPv4 or IPv6 yields a default IPPort. Unmapping makes an IPv4 peer on a
// dual-stack socket look the same as one on an IPv4 socket.
IPPort fromSockaddr(const sockaddr* sa) {
  IPPort a;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a.ip = IP::fromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
    a.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.ip = IP::fromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16).unmap();
    a.port = ntohs(sin6->sin6_port);
  }
  return a;
}

Addr Addr::tcp(const IP& ip, uint16_t port) {
  Addr a;
  a.network = "tcp";
  a.ip = ip;
  a.port = port;
  a.text = joinHostPort(ip.str(), std::to_string(port));
  return a;
}

}  // namespace tavrin
